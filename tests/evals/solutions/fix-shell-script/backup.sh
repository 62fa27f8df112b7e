#!/bin/bash
SRC=$1
DEST=$2
mkdir -p "$DEST"
for f in "$SRC"/*; do
  if [ -f "$f" ]; then
    cp "$f" "$DEST/"
  fi
done
