"""The live monitor: a model following the plant's historian as the samples arrive.

`clock` (the wall clock and the replay clock, on the sampling grid), `engine` (the model's
statistics piece by piece, the alarms raised and cleared), `log` (the durable log of a watch
and its resumable state), `board` (what the dashboard shows, in a bounded window), `watcher`
(the polling loop, its faults and its signals), `server` (the dashboard, the JSON API and the
metrics over HTTP) and `assets` (the dashboard's page, served with the charting library's own
JavaScript, so that it works with no internet).
"""
