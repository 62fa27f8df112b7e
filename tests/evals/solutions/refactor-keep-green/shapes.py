from geometry import area, bounding_box, fits_in, is_square, largest, perimeter, scale, total_area
from report import compare, describe, report_scaled, summary, table
