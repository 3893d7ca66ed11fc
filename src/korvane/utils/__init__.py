"""Stand-in for the companion module ``korvane.utils`` of the HIL platform.

Only what korvane's own modules use of it is simulated here: the flag ``PY2``
(this package runs on Python 3 only), ``generic_op``, the arithmetic of
alias-carrying values, and ``validate_range``, which turns value bands and
time windows into checked (low, high) pairs.
"""

import decimal as _decimal
import numbers as _numbers

import numpy as _np

PY2 = False


def generic_op(self, other, func, format_alias="{0} {1}"):
    """Arithmetic of alias-carrying values of any kind, as the platform does it.

    ``other`` is made a value of ``self``'s kind (unless it is one already),
    ``func(other)`` is computed and returned as a value of that kind. When
    either operand has a custom alias, the result's alias is ``format_alias``
    filled with both aliases ({0} is ``self``'s, {1} the other operand's); a
    side without a custom alias contributes its value text. An operand that
    cannot take part raises TypeError.
    """
    kind = type(self)
    if not isinstance(other, kind):
        try:
            other = kind(other)
        except (TypeError, ValueError) as error:
            raise TypeError("unsupported operand for {}: {!r}".format(kind.__name__, other)) from error
    value = func(other)
    if value is NotImplemented:
        raise TypeError("unsupported operand for {}: {!r}".format(kind.__name__, other))
    result = kind(value)
    if self.has_custom_alias() or other.has_custom_alias():
        result.alias = format_alias.format(self.alias, other.alias)
    return result


def _check_number(end, x):
    __tracebackhide__ = True
    # numpy's bool is not registered as a number; Python's bool is an int.
    # numpy's time spans are registered as integers (of their unit).
    if isinstance(end, _np.timedelta64) or not isinstance(end, (_numbers.Real, _decimal.Decimal, _np.bool_)):
        raise ValueError(
            "Range should be a number or a pair of numbers (low, high), got {!r}.".format(x))


# Seconds from which on a number does not fit a time span (2**63 nanoseconds).
_SPAN_LIMIT_SECONDS = 2 ** 63 / 1e9


def _seconds(end):
    """A number of seconds as a time span takes it: numpy's integers as ints
    (a time span cannot take every width of them), other numbers that are
    neither int nor float (Fraction, Decimal) as the nearest float, beyond
    the float range the infinity of their sign; anything else as it is."""
    if isinstance(end, (bool, int, float, _np.bool_, _np.timedelta64)):
        return end
    if isinstance(end, _np.integer):
        return int(end)
    if isinstance(end, _decimal.Decimal) and end.is_nan():
        return float("nan")
    if isinstance(end, (_numbers.Real, _decimal.Decimal)):
        try:
            return float(end)
        except OverflowError:
            return float("-inf") if end < 0 else float("inf")
    return end


def _is_decimal_nan(end):
    return isinstance(end, _decimal.Decimal) and end.is_nan()


def _time_end(end, type_cast):
    """A window end as a time: a number of seconds beyond what a time span
    holds (inf included) is the latest or the earliest time span, an open
    end, as ``after`` and ``before`` give it."""
    end = _seconds(end)
    if isinstance(end, _numbers.Real) and not isinstance(end, bool) and end == end:
        try:
            beyond = abs(float(end)) >= _SPAN_LIMIT_SECONDS
        except OverflowError:
            beyond = True
        if beyond:
            return type_cast(type_cast.max if end > 0 else type_cast.min)
    return type_cast(end)


def validate_range(x, index=None, type_cast=None, limit=False):
    """Return the pair (low, high) that a range argument stands for.

    A number gives (x, x) and a tuple of two gives itself (a list of two, the
    same pair as a tuple). Without ``type_cast`` both ends must be numbers.
    With ``type_cast`` (the time-span class, for time windows) both ends are
    converted by it (numbers are seconds at their value; a number of seconds
    beyond what a time span holds, inf included, is an open end); with
    ``limit`` and an ``index`` that holds labels, an end before the first
    label becomes that label and an end after the last becomes the last, so
    open windows map to the ends of the signal; a window that does not
    overlap the labels at all is refused.
    ValueError for a wrong length, a non-number, a time window with a
    missing end (NaN, NaT or None), ends in reverse order or a window wholly
    outside the index.
    """
    # Its refusals are the caller's mistakes: pytest shows them at the
    # caller's line, as the analysis functions' own refusals.
    __tracebackhide__ = True
    if isinstance(x, (tuple, list)):
        if len(x) != 2:
            raise ValueError(
                "Range should be a number or a pair (low, high), got {} values: {!r}.".format(
                    len(x), x))
        low, high = x
        pair = x if isinstance(x, tuple) else None
    else:
        low = high = x
        pair = None
    if type_cast is None:
        _check_number(low, x)
        _check_number(high, x)
    else:
        low, high = _time_end(low, type_cast), _time_end(high, type_cast)
        pair = None
        # A missing time (NaT) compares false with everything, so it would
        # pass every check below and then cut nothing.
        if low != low or high != high:
            raise ValueError(
                "The time window {!r} has a missing end (NaN, NaT or None): both ends must be "
                "times.".format(x))
    # A Decimal NaN refuses to be ordered where a float NaN compares false:
    # both are a NaN end.
    if not (_is_decimal_nan(low) or _is_decimal_nan(high)) and low > high:
        raise ValueError(
            "Range should be given in ascending order (low, high), got ({}, {}).".format(
                low, high))
    if limit and index is not None and len(index) > 0:
        first, last = index[0], index[-1]
        if type_cast is not None:
            first, last = type_cast(first), type_cast(last)
        if high < first or low > last:
            raise ValueError(
                "The time window ({}, {}) lies wholly outside the signal, which spans {} to {}.".format(
                    low, high, first, last))
        if low < first:
            low, pair = first, None
        elif low > last:
            low, pair = last, None
        if high > last:
            high, pair = last, None
        elif high < first:
            high, pair = first, None
    return pair if pair is not None else (low, high)
