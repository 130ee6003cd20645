"""Stand-ins for the model fit and the sample training request."""


class StandInPca:
    """Takes the place of `pca` in the module namespace: records its calls and
    returns `record` (a model record text), or raises `failure` when set."""

    def __init__(self):
        self.calls = []
        self.record = '{"Model_info": {"K": 1, "R": [0.5]}, "Model_type": "PCA"}'
        self.failure = None

    def __call__(self, XMat, p):
        self.calls.append((XMat, p))
        if self.failure is not None:
            raise self.failure
        return self.record


def training_request(**train_data):
    """The built-in sample request (three points, two periods, oversampling on with an
    empty list), with `Train_Data` fields replaced by `train_data`."""
    request = {
        "Train_Data": {
            "time": "2020-08-02 00:40:00,2020-08-02 07:36:03;2020-08-05 15:20:43,2020-08-05 18:45:46",
            "points": "TI-101,PI-102,FI-103",
            "interval": 300000,
            "dead": "1,1,1",
            "limit": "0,0,0",
            "uplow": "null,null;null,null;null,null",
        },
        "Hyper_para": {"percent": 0.94375},
        "conditon": "1=1",
        "type": "PCA",
        "target_point": None,
        "smote": True,
        "smote_config": [],
    }
    request["Train_Data"].update(train_data)
    return request
