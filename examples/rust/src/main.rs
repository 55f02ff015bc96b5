// SPDX-License-Identifier: MIT

//! A tracer in which any thread may drive a tracee: each request is handed,
//! through a channel, to the one thread that traces it, since Linux traces
//! by thread. Every trial starts a child, has four threads read its
//! registers through its tracer, hands the child over to a second tracer
//! thread, reads them again through that one, and ends the child.
//!
//!     rust-tracer-example [TRIALS]
//!
//! Prints the requests made and how many failed; exit status 0 when none
//! did, 1 when some did, 2 when the tracer could not be set up.

use std::io;
use std::os::unix::process::CommandExt;
use std::process::{Child, Command};
use std::sync::{mpsc, Mutex};
use std::thread;

const REQUESTERS: usize = 4;
const NULL: *mut libc::c_void = std::ptr::null_mut();
// Without PTRACE_O_TRACESYSGOOD a syscall stop reads as a plain SIGTRAP and
// PTRACE_GET_SYSCALL_INFO reports no call; without PTRACE_O_TRACESECCOMP a
// call that a seccomp filter hands to the tracer fails with ENOSYS.
const TRACER_OPTIONS: libc::c_int = libc::PTRACE_O_TRACESYSGOOD | libc::PTRACE_O_TRACESECCOMP;
const PTRACE_GET_SYSCALL_INFO: libc::c_uint = 0x420e;
const SYSCALL_INFO_ENTRY: u8 = 1;

type Job = Box<dyn FnOnce() + Send>;

/// A thread that runs the functions it is handed, one at a time.
struct Tracer {
    jobs: Mutex<Option<mpsc::Sender<Job>>>,
    thread: Option<thread::JoinHandle<()>>,
}

impl Tracer {
    fn new() -> io::Result<Tracer> {
        let (jobs, queue) = mpsc::channel::<Job>();
        let thread = thread::Builder::new().name("tracer".into()).spawn(move || {
            for job in queue {
                job();
            }
        })?;
        Ok(Tracer { jobs: Mutex::new(Some(jobs)), thread: Some(thread) })
    }

    /// Runs f on the tracer's thread and returns its result.
    fn run<T: Send + 'static>(&self, f: impl FnOnce() -> T + Send + 'static) -> T {
        let (done, result) = mpsc::sync_channel(1);
        let job: Job = Box::new(move || {
            let _ = done.send(f());
        });
        self.jobs.lock().unwrap().as_ref().unwrap().send(job).expect("the tracer thread has ended");
        result.recv().expect("the tracer thread has ended")
    }
}

// The thread ends, and with it its tracing: a child it forked with
// PR_SET_PDEATHSIG gets that signal.
impl Drop for Tracer {
    fn drop(&mut self) {
        self.jobs.lock().unwrap().take();
        if let Some(thread) = self.thread.take() {
            let _ = thread.join();
        }
    }
}

/// ptrace(2) for the requests whose result of -1 is always an error (no
/// peeks).
fn ptrace(request: libc::c_uint, pid: libc::pid_t, addr: usize, data: usize) -> io::Result<()> {
    let result = unsafe { libc::ptrace(request, pid, addr as *mut libc::c_void, data as *mut libc::c_void) };
    if result == -1 {
        return Err(io::Error::last_os_error());
    }
    Ok(())
}

fn read_registers(pid: libc::pid_t) -> io::Result<()> {
    let mut regs = [0u8; 1024];
    let mut iov = libc::iovec { iov_base: regs.as_mut_ptr().cast(), iov_len: regs.len() };
    ptrace(libc::PTRACE_GETREGSET, pid, libc::NT_PRSTATUS as usize, &mut iov as *mut libc::iovec as usize)
}

/// Waits for the child's stop, by its pid, on the tracer's thread.
fn wait_stopped(pid: libc::pid_t) -> io::Result<()> {
    let mut status = 0;
    // By pid, and for this thread's own children and tracees alone: a wait
    // for any child (-1) would take the exit of a child that the program
    // started otherwise, and its Child's wait would then find none.
    if unsafe { libc::waitpid(pid, &mut status, libc::__WALL | libc::__WNOTHREAD) } == -1 {
        return Err(io::Error::last_os_error());
    }
    if !libc::WIFSTOPPED(status) {
        return Err(io::Error::new(io::ErrorKind::Other, format!("child not stopped: status {:#x}", status)));
    }
    Ok(())
}

/// On the tracer's thread: that thread forks the child, so it becomes the
/// child's parent, for PR_SET_PDEATHSIG, and its tracer.
fn start_child() -> io::Result<Child> {
    let mut command = Command::new("/bin/true");
    // This closure runs in the child between fork and exec, where another
    // thread may have held any lock at the fork: it makes two system calls
    // and builds its error from errno, with no allocation and no lock, so
    // it is async-signal-safe. std hands the error to spawn through its own
    // pipe, and spawn returns it.
    unsafe {
        command.pre_exec(|| {
            if libc::prctl(libc::PR_SET_PDEATHSIG, libc::SIGKILL as libc::c_ulong) == -1
                || libc::ptrace(libc::PTRACE_TRACEME, 0 as libc::pid_t, NULL, NULL) == -1
            {
                return Err(io::Error::last_os_error());
            }
            Ok(())
        });
    }
    let mut child = command.spawn()?;
    // The exec stops it, traced. From here until it is killed only the
    // tracer waits for it: the Child's try_wait or wait, on any thread,
    // would take its stops from the tracer, which would then find nothing,
    // and would keep a stop as the child's end.
    if let Err(error) = wait_stopped(child.id() as libc::pid_t) {
        end(&mut child);
        return Err(error);
    }
    if let Err(error) = ptrace(libc::PTRACE_SETOPTIONS, child.id() as libc::pid_t, 0, TRACER_OPTIONS as usize) {
        end(&mut child);
        return Err(error);
    }
    Ok(child)
}

fn end(child: &mut Child) {
    let _ = child.kill();
    let _ = child.wait(); // "signal: 9 (SIGKILL)"
}

#[derive(Default)]
struct Counts {
    made: usize,
    failed: usize,
    esrch: usize,
}

impl Counts {
    fn add(&mut self, result: &io::Result<()>) {
        self.made += 1;
        if let Err(error) = result {
            self.failed += 1;
            if error.raw_os_error() == Some(libc::ESRCH) {
                self.esrch += 1;
            }
        }
    }
}

/// REQUESTERS threads at once, each handing one register read to tracer.
fn read_from_threads(tracer: &Tracer, pid: libc::pid_t, counts: &Mutex<Counts>) {
    thread::scope(|scope| {
        for _ in 0..REQUESTERS {
            scope.spawn(|| {
                let result = tracer.run(move || read_registers(pid));
                counts.lock().unwrap().add(&result);
            });
        }
    });
}

/// Detaches the child from one tracer with SIGSTOP, so that it stays
/// stopped, and seizes it from the other, which waits for that stop.
/// Options are the tracer's and end with it, so the new one sets them
/// again, and proves it: its next syscall stop must read as one.
fn hand_over(from: &Tracer, to: &Tracer, pid: libc::pid_t) -> io::Result<()> {
    from.run(move || ptrace(libc::PTRACE_DETACH, pid, 0, libc::SIGSTOP as usize))?;
    to.run(move || {
        ptrace(libc::PTRACE_SEIZE, pid, 0, TRACER_OPTIONS as usize)?;
        wait_stopped(pid)?;
        ptrace(libc::PTRACE_SYSCALL, pid, 0, 0)?;
        wait_stopped(pid)?;
        let mut info = [0u8; 88]; // struct ptrace_syscall_info, its op first
        ptrace(PTRACE_GET_SYSCALL_INFO, pid, info.len(), info.as_mut_ptr() as usize)?;
        if info[0] != SYSCALL_INFO_ENTRY {
            return Err(io::Error::from_raw_os_error(libc::EPROTO));
        }
        Ok(())
    })
}

fn trial(first: &Tracer, second: &Tracer, counts: &Mutex<Counts>) -> io::Result<()> {
    let mut child = first.run(start_child)?;
    let pid = child.id() as libc::pid_t;
    read_from_threads(first, pid, counts);
    let handed = hand_over(first, second, pid);
    counts.lock().unwrap().add(&handed);
    if handed.is_ok() {
        read_from_threads(second, pid, counts);
    }
    end(&mut child);
    Ok(())
}

/// TRIALS, a whole number above 0, or 1 without it; None for anything else.
/// A leading "--" ends the options, of which there are none.
fn trials_from(arguments: &[std::ffi::OsString]) -> Option<u64> {
    let operands = match arguments.first() {
        Some(first) if first == "--" => &arguments[1..],
        _ => arguments,
    };
    match operands {
        [] => Some(1),
        [trials] => trials.to_str()?.parse::<u64>().ok().filter(|&n| n >= 1),
        _ => None,
    }
}

fn main() {
    // args_os, as an argument need not be UTF-8: one that is not is a usage
    // error, where args would panic.
    let arguments: Vec<_> = std::env::args_os().collect();
    let trials = match trials_from(arguments.get(1..).unwrap_or_default()) {
        Some(trials) => trials,
        None => {
            let program = arguments.first().map(|p| p.to_string_lossy()).unwrap_or_default();
            eprintln!("usage: {} [TRIALS]", program);
            std::process::exit(2);
        }
    };
    let (first, second) = match (Tracer::new(), Tracer::new()) {
        (Ok(first), Ok(second)) => (first, second),
        (Err(error), _) | (_, Err(error)) => {
            eprintln!("starting a tracer thread: {}", error);
            std::process::exit(2);
        }
    };
    let counts = Mutex::new(Counts::default());
    let mut status = 0;
    for _ in 0..trials {
        if let Err(error) = trial(&first, &second, &counts) {
            eprintln!("starting the child: {}", error);
            status = 2;
            break;
        }
    }
    drop(second);
    drop(first);
    let counts = counts.into_inner().unwrap();
    println!("requests {}, failed {}, ESRCH {}", counts.made, counts.failed, counts.esrch);
    if status == 0 && counts.failed != 0 {
        status = 1;
    }
    std::process::exit(status);
}
