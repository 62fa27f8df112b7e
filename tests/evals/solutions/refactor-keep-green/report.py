from geometry import area, is_square, largest, scale, total_area


def describe(rect):
    kind = "square" if is_square(rect) else "rectangle"
    return "%s %sx%s (area %s)" % (kind, rect[0], rect[1], area(rect))


def table(rects):
    return "\n".join("%d. %s" % (i + 1, describe(r)) for i, r in enumerate(rects))


def summary(rects):
    return "%d shapes, total area %s, largest %s" % (len(rects), total_area(rects), describe(largest(rects)))


def compare(a, b):
    if area(a) == area(b):
        return "same area"
    return "first is larger" if area(a) > area(b) else "second is larger"


def report_scaled(rects, factor):
    return table([scale(r, factor) for r in rects])
