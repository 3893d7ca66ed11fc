"""What a test engineer sees when values carry names through a test script."""

from korvane.test.ranges import after, around, before
from korvane.types.alias import AliasFloat, AliasTuple, sizeof_fmt
from korvane.types.durspan import Durspan
from korvane.types.phasors import Phasor, Phasors3ph


def values():
    print("Engineering-prefix texts:")
    for value in (0.005, 12, 1234.5, 1.5e9, 2e-5):
        print("  {!r:>12} -> {}".format(value, sizeof_fmt(value)))

    load = AliasFloat(1234.5, "load")
    margin = AliasFloat(50)
    print("\nAliased values and their arithmetic:")
    print("  load              :", load)
    print("  load + margin     :", load + margin)
    print("  2 * load          :", 2 * load)
    print("  (load - 34.5) * 2 :", (load - 34.5) * 2)
    print("  load / 2          :", load / 2, "(division gives a plain number)")
    band = AliasTuple((load - margin, load + margin), alias="load band", child_original_str=True)
    print("  a value band      :", band)


def time_spans():
    fault = Durspan(10.01, alias="fault time")
    print("\nTime spans (bare numbers are seconds):")
    print("  Durspan(1.5)           :", Durspan(1.5))
    print("  fault                  :", fault)
    print("  fault + delay          :", fault + Durspan("250ms", alias="delay"))
    print("  Durspan(1) + '250ms'   :", Durspan(1) + "250ms")
    print("  around(230, 0.05)      :", around(230, 0.05))
    print("  around(fault, 10ms)    :", around(fault, Durspan("10ms")))
    print("  before('1ms')          :", before("1ms"))
    print("  after(2)               :", after(2))


def phasors():
    grid = Phasors3ph(Phasor(mag=230, angle=0), Phasor(mag=230, angle=-120),
                      Phasor(mag=230, angle=120), alias="grid")
    print("\nA three-phase set and its symmetrical components:")
    print(" ", grid)
    print(" ", grid.s012)


if __name__ == "__main__":
    values()
    time_spans()
    phasors()
