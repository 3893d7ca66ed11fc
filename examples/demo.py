"""What a test engineer sees when values carry names through a test script."""

from korvane.types.alias import AliasFloat, AliasTuple, sizeof_fmt


def main():
    print("Engineering-prefix texts:")
    for value in (0.005, 12, 1234.5, 1.5e9, 2e-5):
        print("  {!r:>10} -> {}".format(value, sizeof_fmt(value)))

    load = AliasFloat(1234.5, "load")
    margin = AliasFloat(50)
    print("\nAliased values and their arithmetic:")
    print("  load              :", load)
    print("  load + margin     :", load + margin)
    print("  2 * load          :", 2 * load)
    print("  (load - 34.5) * 2 :", (load - 34.5) * 2)
    print("  load / 2          :", load / 2, "(division gives a plain number)")

    band = AliasTuple((load - margin, load + margin), alias="load band", child_original_str=True)
    print("\nA value band:", band)


if __name__ == "__main__":
    main()
