// SPDX-License-Identifier: MIT
// The test machines' /bin/true: the probes' children stop before it runs, and
// run it only once their tracer has gone.
int main()
{
    return 0;
}
