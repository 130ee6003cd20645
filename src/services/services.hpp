// The data service clients: the HTTP GET both services share, and the
// cleaning client that `clearmain` drives step by step.
#pragma once

#include "module/binding.hpp"

namespace pca_train {

// The host's truth value of `value`, as an `if` would judge it.
bool truth(py::handle value);

// `requests.get(url, **keywords)` through the namespace's `requests`. When the
// `config` module sets `_HTTP_TIMEOUT`, it is passed on as `timeout=` so a dead
// service cannot hold the host thread forever; otherwise nothing is added.
py::object http_get(py::handle url, const py::dict& keywords);

// The cleaning service's count parameter for a sampling interval, chosen by
// the host's equality: 10000 gives 60, 100000 gives 6, 300000 gives 5, else 4.
int cleaning_dcount(py::handle interval);

// One {"StartingTime", "TerminalTime"} mapping per period text of `times`.
py::list sampling_time_periods(py::handle times);

// The decoded cleaning answer and the sample matrix made from its series.
struct CleanedData {
    py::object content;
    py::object data;
};

// Sends the cleaning request for these values and decodes the answer.
CleanedData fetch_cleaned_data(py::handle items_info, py::handle periods, py::handle constraint,
                               py::handle interval, int dcount);

}  // namespace pca_train
