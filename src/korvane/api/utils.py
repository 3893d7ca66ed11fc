"""Stand-in for the companion module ``korvane.api.utils`` of the HIL platform.

The stub factories' helpers: the environment-variable check, a memoizing
decorator factory that is safe to call from several threads, and the
constructor that makes a connected stub.
"""
import collections
import functools
import inspect
import os
import threading

from korvane.api.constants import SERVER_ENVIRON_VARS


def check_environ_vars(server_type):
    """Decorator factory: before each call, every environment variable that
    the server type reads must, when set, hold a port number (ValueError
    naming the variable otherwise)."""
    names = SERVER_ENVIRON_VARS.get(server_type, ())

    def decorator(func):
        @functools.wraps(func)
        def checked(*args, **kwargs):
            for name in names:
                value = os.environ.get(name)
                if value is not None and not (value.strip().isdigit() and 1 <= int(value) <= 65535):
                    raise ValueError(
                        "Environment variable {} must be a port number (1 to 65535), got {!r}".format(
                            name, value))
            return func(*args, **kwargs)

        return checked

    return decorator


def lru_cache(maxsize=128):
    """Decorator factory: remembers results per (hashable) arguments; with
    ``maxsize=None`` without bound. One call at a time computes, so threads
    asking for the same arguments at once get one result."""

    def decorator(func):
        cache = collections.OrderedDict()
        lock = threading.RLock()
        signature = inspect.signature(func)

        @functools.wraps(func)
        def cached(*args, **kwargs):
            # The same arguments given by position or by keyword are one key.
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            key = tuple(bound.arguments.items())
            with lock:
                try:
                    cache.move_to_end(key)
                    return cache[key]
                except KeyError:
                    pass
                result = func(*args, **kwargs)
                cache[key] = result
                if maxsize is not None and len(cache) > maxsize:
                    cache.popitem(last=False)
                return result

        cached.cache_clear = cache.clear
        return cached

    return decorator


def init_stub(stub_class, server_params):
    """A stub of ``stub_class`` for the server parameters, pinged once."""
    stub = stub_class(server_params)
    stub.connect()
    return stub
