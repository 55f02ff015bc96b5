// SPDX-License-Identifier: MIT
module tracerexample

go 1.19
