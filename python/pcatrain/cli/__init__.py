"""The `pcatrain` command line: one module per command (`demo`, `request`, `train`, `serve`,
`monitor`, `calibrate`, `watch`, `models`, `users`), the parser that gathers them (`main`), and
what the commands share: `common` (the parser's one-line errors, failures as one line and an exit
status, safe writes), `options` (the values of the options, and the options several commands
take), `services` (the file of addresses a running `serve` writes for the other commands),
`inputs` (a model file, a table of samples, the historian's samples), `report` (what the
commands print and write of a record or a monitoring) and `training` (training through the
module, with a status line and a failure named in one line). What two commands use belongs in
a shared module, which the commands import instead of each other."""
