from core import load_records
from util import total

print("%d items, total %d" % (len(load_records()), total()))
