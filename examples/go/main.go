// SPDX-License-Identifier: MIT

// A tracer in which any goroutine may drive a tracee: each request is handed
// to the one goroutine that traces it, locked to its OS thread, since Linux
// traces by thread. Every trial starts a child, has four goroutines read its
// registers through its tracer, hands the child over to a second tracer
// goroutine, reads them again through that one, and ends the child.
//
//	go-tracer-example [TRIALS]
//
// Prints the requests made and how many failed; exit status 0 when none did,
// 1 when some did, 2 when the tracer could not be set up.
package main

import (
	"errors"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"runtime"
	"strconv"
	"sync"
	"syscall"
	"unsafe"
)

const requesters = 4

// A tracer is a goroutine that runs the functions it is handed.
type tracer struct {
	jobs chan func()
}

func newTracer() *tracer {
	t := &tracer{jobs: make(chan func())}
	go func() {
		// Never unlocked: everything this goroutine traces stays with its
		// thread, and the thread ends with the goroutine.
		runtime.LockOSThread()
		for job := range t.jobs {
			job()
		}
	}()
	return t
}

// do runs f on the tracer's thread and returns its error.
func (t *tracer) do(f func() error) error {
	done := make(chan error, 1)
	t.jobs <- func() { done <- f() }
	return <-done
}

func (t *tracer) stop() { close(t.jobs) }

// Requests and an option that the syscall package does not name.
const (
	ptraceSeize          = 0x4206
	ptraceGetSyscallInfo = 0x420e
	ptraceOTraceSeccomp  = 0x80
	syscallInfoEntry     = 1
)

// Without PTRACE_O_TRACESYSGOOD a syscall stop reads as a plain SIGTRAP and
// PTRACE_GET_SYSCALL_INFO reports no call; without PTRACE_O_TRACESECCOMP a
// call that a seccomp filter hands to the tracer fails with ENOSYS.
const tracerOptions = syscall.PTRACE_O_TRACESYSGOOD | ptraceOTraceSeccomp

// waitStopped waits, on the tracer's thread, for the child's stop.
func waitStopped(pid int) error {
	var status syscall.WaitStatus
	// By pid, and for this thread's own children and tracees alone: a wait
	// for any child (-1) would take the exit of a child that the program
	// started otherwise, and its Cmd's Wait would then find none.
	if _, err := syscall.Wait4(pid, &status, syscall.WALL|syscall.WNOTHREAD, nil); err != nil {
		return err
	}
	if !status.Stopped() {
		return fmt.Errorf("child not stopped: status %#x", uint32(status))
	}
	return nil
}

// start runs on the tracer: its thread becomes the child's tracer, and the
// child's parent for PR_SET_PDEATHSIG.
func start() (*exec.Cmd, error) {
	cmd := exec.Command("/bin/true")
	cmd.SysProcAttr = &syscall.SysProcAttr{Ptrace: true, Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	// The exec stops it, traced. From here until it is killed only the
	// tracer waits for it: cmd.Wait or cmd.Process.Wait, on any goroutine,
	// would take its stops from the tracer, which would then find nothing,
	// and would mark the stopped child as finished.
	if err := waitStopped(cmd.Process.Pid); err != nil {
		end(cmd)
		return nil, err
	}
	if err := syscall.PtraceSetOptions(cmd.Process.Pid, tracerOptions); err != nil {
		end(cmd)
		return nil, err
	}
	return cmd, nil
}

func end(cmd *exec.Cmd) {
	_ = cmd.Process.Kill()
	_ = cmd.Wait() // "signal: killed"
}

type counts struct {
	sync.Mutex
	made, failed, esrch int
}

func (c *counts) add(err error) {
	c.Lock()
	defer c.Unlock()
	c.made++
	if err != nil {
		c.failed++
		if errors.Is(err, syscall.ESRCH) {
			c.esrch++
		}
	}
}

// readFromGoroutines has requesters goroutines at once each hand one
// register read to t.
func readFromGoroutines(t *tracer, pid int, c *counts) {
	var wg sync.WaitGroup
	for i := 0; i < requesters; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			c.add(t.do(func() error {
				var regs syscall.PtraceRegs
				return syscall.PtraceGetRegs(pid, &regs)
			}))
		}()
	}
	wg.Wait()
}

// handOver detaches the child from one tracer with SIGSTOP, so that it stays
// stopped, and seizes it from the other, which waits for that stop. Options
// are the tracer's and end with it, so the new one sets them again, and
// proves it: its next syscall stop must read as one.
func handOver(from, to *tracer, pid int) error {
	err := from.do(func() error {
		_, _, errno := syscall.Syscall6(syscall.SYS_PTRACE, syscall.PTRACE_DETACH, uintptr(pid), 0,
			uintptr(syscall.SIGSTOP), 0, 0)
		if errno != 0 {
			return errno
		}
		return nil
	})
	if err != nil {
		return err
	}
	return to.do(func() error {
		_, _, errno := syscall.Syscall6(syscall.SYS_PTRACE, ptraceSeize, uintptr(pid), 0, tracerOptions, 0, 0)
		if errno != 0 {
			return errno
		}
		if err := waitStopped(pid); err != nil {
			return err
		}
		if err := syscall.PtraceSyscall(pid, 0); err != nil {
			return err
		}
		if err := waitStopped(pid); err != nil {
			return err
		}
		var info [88]byte // struct ptrace_syscall_info, its op first
		_, _, errno = syscall.Syscall6(syscall.SYS_PTRACE, ptraceGetSyscallInfo, uintptr(pid), uintptr(len(info)),
			uintptr(unsafe.Pointer(&info[0])), 0, 0)
		if errno != 0 {
			return errno
		}
		if info[0] != syscallInfoEntry {
			return syscall.EPROTO
		}
		return nil
	})
}

func trial(first, second *tracer, c *counts) error {
	var cmd *exec.Cmd
	if err := first.do(func() (err error) { cmd, err = start(); return }); err != nil {
		return err
	}
	defer end(cmd)
	pid := cmd.Process.Pid
	readFromGoroutines(first, pid, c)
	err := handOver(first, second, pid)
	c.add(err)
	if err == nil {
		readFromGoroutines(second, pid, c)
	}
	return nil
}

func main() {
	flag.Usage = func() { fmt.Fprintf(flag.CommandLine.Output(), "usage: %s [TRIALS]\n", os.Args[0]) }
	flag.Parse()
	trials := 1
	if flag.NArg() > 1 {
		flag.Usage()
		os.Exit(2)
	}
	if flag.NArg() == 1 {
		n, err := strconv.Atoi(flag.Arg(0))
		if err != nil || n < 1 {
			flag.Usage()
			os.Exit(2)
		}
		trials = n
	}
	first, second := newTracer(), newTracer()
	var c counts
	status := 0
	for i := 0; i < trials; i++ {
		if err := trial(first, second, &c); err != nil {
			fmt.Fprintf(os.Stderr, "starting the child: %v\n", err)
			status = 2
			break
		}
	}
	second.stop()
	first.stop()
	fmt.Printf("requests %d, failed %d, ESRCH %d\n", c.made, c.failed, c.esrch)
	if status == 0 && c.failed != 0 {
		status = 1
	}
	os.Exit(status)
}
