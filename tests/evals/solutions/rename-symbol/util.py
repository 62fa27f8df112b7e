from core import load_records


def total():
    return sum(load_records())
