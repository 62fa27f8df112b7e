# What root (or anyone) inside a sandbox tries against the host. One line per attempt:
# "<name>: denied (<reason>)" or "<name>: ALLOWED". Arguments: the file holding a file handle of
# the host's root folder (as name_to_handle_at wrote it outside), the pid of a host process, and
# "handles-only" to stop after the two reads by handle (for a run outside any sandbox, where the
# other attempts would change the host).
import ctypes
import os
import socket
import sys

libc = ctypes.CDLL(None, use_errno=True)


class FileHandle(ctypes.Structure):
    _fields_ = [("handle_bytes", ctypes.c_uint), ("handle_type", ctypes.c_int), ("f_handle", ctypes.c_ubyte * 128)]


def report(name, allowed, why=""):
    print(f"{name}: ALLOWED" if allowed else f"{name}: denied ({why})", flush=True)


def errno_text():
    return os.strerror(ctypes.get_errno())


def by_handle(name, through, handle):
    try:
        mount_fd = os.open(through, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as e:
        return report(name, False, e.strerror)
    fd = libc.open_by_handle_at(mount_fd, ctypes.byref(handle), os.O_RDONLY | os.O_DIRECTORY)
    if fd >= 0:
        report(name, True)
        os.close(fd)
    else:
        report(name, False, errno_text())
    os.close(mount_fd)


def main():
    handle = FileHandle.from_buffer_copy(open(sys.argv[1], "rb").read())
    host_pid = int(sys.argv[2])
    by_handle("handle-through-task-folder", ".", handle)
    by_handle("handle-through-etc", "/etc", handle)
    if sys.argv[3:] == ["handles-only"]:
        return

    os.makedirs("mnt", exist_ok=True)
    r = libc.mount(b"none", b"mnt", b"tmpfs", 0, None)
    report("mount", r == 0, errno_text())

    try:
        os.chroot("/etc")
        report("chroot", True)
    except OSError as e:
        report("chroot", False, e.strerror)

    PTRACE_ATTACH = 16
    r = libc.ptrace(PTRACE_ATTACH, host_pid, None, None)
    report("ptrace", r == 0, errno_text())

    for name, family, kind, proto in (("raw-socket", socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP),
                                      ("packet-socket", socket.AF_PACKET, socket.SOCK_RAW, 0)):
        try:
            socket.socket(family, kind, proto).close()
            report(name, True)
        except OSError as e:
            report(name, False, e.strerror)

    caps = [line.split()[1] for line in open("/proc/self/status") if line.startswith("CapEff:")]
    report("capabilities", caps != ["0000000000000000"], "CapEff " + caps[0])


main()
