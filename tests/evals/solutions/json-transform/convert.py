import csv
import json

with open("in.json") as f:
    people = json.load(f)
with open("out.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["name", "email", "age"])
    for p in sorted(people, key=lambda p: p["name"]):
        w.writerow([p["name"], p.get("email") or "", p["age"]])
