"""Process memory readings shared by the benchmark scripts (Linux only).

RSS figures come from /proc/self/status. Before a reading that is meant to
show what a model keeps, the Python garbage collector runs and glibc is asked
to hand freed heap pages back to the kernel (malloc_trim), so that memory the
allocator merely caches after a fit is not counted as part of the model.
"""

import ctypes
import gc
import os
import resource

_libc = None


def _malloc_trim():
    global _libc
    try:
        if _libc is None:
            _libc = ctypes.CDLL("libc.so.6")
        _libc.malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not glibc: readings then include the allocator's cache


def status_kib():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(rest.split()[0])
    return out


def rss_bytes():
    return status_kib()["VmRSS"] * 1024


def settled_rss_bytes():
    gc.collect()
    _malloc_trim()
    return rss_bytes()


def reset_peak():
    """Resets VmHWM to the current RSS; returns False where the kernel refuses.

    Without the reset a peak reading after an operation would still carry any
    higher peak from before it (for example from unpickling the corpus).
    """
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_bytes():
    hwm = status_kib().get("VmHWM")
    if hwm is None:
        hwm = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return hwm * 1024


class PeakWindow:
    """Peak RSS growth over a block: VmHWM after it minus VmRSS before it."""

    def __enter__(self):
        gc.collect()
        _malloc_trim()
        self.reset_ok = reset_peak()
        self.start = rss_bytes()
        return self

    def __exit__(self, *exc):
        self.peak = peak_bytes()
        self.growth = self.peak - self.start
        return False


def limit_address_space(fraction=0.85):
    """Caps this process's address space at a share of physical memory.

    An engine whose model does not fit then fails with MemoryError inside its
    own process instead of waking the kernel's OOM killer for the whole run.
    """
    try:
        pages = os.sysconf("SC_PHYS_PAGES")
        page = os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return None
    cap = int(pages * page * fraction)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    return cap
