def area(rect):
    w, h = rect
    return w * h


def perimeter(rect):
    w, h = rect
    return 2 * (w + h)


def scale(rect, factor):
    w, h = rect
    return (w * factor, h * factor)


def bounding_box(rects):
    return (max(w for w, _ in rects), max(h for _, h in rects))


def largest(rects):
    return max(rects, key=area)


def total_area(rects):
    return sum(area(r) for r in rects)


def is_square(rect):
    w, h = rect
    return w == h


def fits_in(inner, outer):
    return inner[0] <= outer[0] and inner[1] <= outer[1]
