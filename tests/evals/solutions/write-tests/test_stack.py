from stack import Stack

s = Stack()
assert s.is_empty() and len(s) == 0
s.push(1)
s.push(2)
assert s.peek() == 2 and len(s) == 2
assert s.pop() == 2
assert s.pop() == 1
assert s.is_empty()
try:
    s.pop()
    raise SystemExit("popping an empty stack did not raise")
except IndexError:
    pass
