import argparse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("names", nargs="*")
    parser.add_argument("--upper", action="store_true")
    parser.add_argument("--reverse", action="store_true")
    args = parser.parse_args()
    names = list(reversed(args.names)) if args.reverse else args.names
    for name in names:
        line = "Hello, " + name
        print(line.upper() if args.upper else line)


if __name__ == "__main__":
    main()
