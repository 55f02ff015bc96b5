module tracerexample

go 1.19
