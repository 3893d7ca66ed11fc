"""Stand-in for the companion module ``korvane.utils`` of the HIL platform.

Only what korvane's own modules use of it is simulated here: the flag ``PY2``
(this package runs on Python 3 only) and ``generic_op``, the arithmetic of
alias-carrying values.
"""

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
