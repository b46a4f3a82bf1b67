#!/usr/bin/python3
"""The include arrows of the library's layers: a file below src/<layer>/ includes headers of its
own layer and of the layers below it only (support <- imaging <- operations <- pipeline <-
driver), and the public headers (include/img_util/). Of those, the vocabulary every layer speaks
(Value, Image, errors, the configuration's keys, the module-level values) is open to all; the
host's facade (include/img_util/facade/: IMAGES, restore, the run log, a run's paths) is the
driver's, defined there, and only the driver includes it. The link arrows are checked by the build (each layer is linked alone
with undefined symbols refused); this catches what a link cannot see, such as a type or an
inline function taken from a layer above.

Usage: check-layers.py SOURCE_DIR    (exit 1 naming each include that points up)
"""
import os
import re
import sys

LAYERS = ["support", "imaging", "operations", "pipeline", "driver"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]*)"', re.M)



def main():
    src = os.path.join(sys.argv[1], "src")
    wrong = []
    for rank, layer in enumerate(LAYERS):
        allowed = set(LAYERS[: rank + 1]) | {"img_util"}
        for folder, _, files in os.walk(os.path.join(src, layer)):
            for name in sorted(files):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    where = "%s:%d" % (os.path.relpath(path, sys.argv[1]), line)
                    if m.group(1) in LAYERS and m.group(1) not in allowed:
                        wrong.append("%s: %s includes from %s, a layer above it" % (
                            where, layer, m.group(1)))
                    elif (m.group(1) == "img_util" and m.group(2).startswith("facade/")
                          and layer != "driver"):
                        wrong.append("%s: %s includes the host's facade img_util/%s, the "
                                     "driver's" % (where, layer, m.group(2)))
    for w in wrong:
        print(w, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
