def load_records():
    return [3, 1, 2]
