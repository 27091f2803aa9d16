"""What the docs say each subsystem of src/ uses agrees with what
src/CMakeLists.txt declares (ruved_subsystem(NAME USES ...)): the table of
docs/ARCHITECTURE.md, one row per folder, and the README's sentence of the
form "registry uses platform, command and client use registry"."""

import re

DECLARATION = re.compile(r"^ruved_subsystem\((\w+)(?:\s+USES\s+([\w\s]+?))?\)", re.M)


def declared(cmake_text: str) -> dict:
    return {m.group(1): set((m.group(2) or "").split()) for m in DECLARATION.finditer(cmake_text)}


def check_table(doc, uses: dict, errors: list):
    rows = {}
    for n, line in enumerate(doc.prose, 1):
        m = re.match(r"^\|\s*`src/(\w+)/`\s*\|.*\|([^|]*)\|\s*$", line)
        if m:
            rows[m.group(1)] = (n, set(re.findall(r"\w+", re.sub(r"\([^)]*\)", "", m.group(2)))) & set(uses))
    for name, wanted in uses.items():
        if name not in rows:
            errors.append(f"{doc.name}: the table of subsystems has no row for src/{name}/")
        elif rows[name][1] != wanted:
            n, said = rows[name]
            errors.append(f"{doc.name}:{n}: src/{name}/ uses {sorted(wanted) or 'nothing'} "
                          f"(src/CMakeLists.txt), the table says {sorted(said) or 'nothing'}")


def check_sentence(doc, uses: dict, errors: list):
    """The paragraph that opens "Each folder of `src/`"."""
    start = next((n for n, line in enumerate(doc.prose, 1)
                  if line.startswith("Each folder of `src/`")), None)
    if start is None:
        errors.append(f"{doc.name}: no paragraph saying what each folder of src/ uses")
        return
    end = next((n for n in range(start, len(doc.prose) + 1) if not doc.prose[n - 1].strip()),
               len(doc.prose))
    text = " ".join(doc.prose[start - 1:end])
    names = "|".join(sorted(uses, key=len, reverse=True))
    said = {}
    claim = re.compile(rf"\b((?:{names})(?:(?:,\s*|\s+and\s+)(?:{names}))*)\s+uses?\s+"
                       rf"((?:{names})(?:\s+and\s+(?:{names})\b(?!\s+uses?\b))*)\b")
    for m in claim.finditer(text):
        for subject in re.findall(r"\w+", m.group(1)):
            if subject != "and":
                said.setdefault(subject, set()).update(
                    w for w in re.findall(r"\w+", m.group(2)) if w != "and")
    for name, wanted in uses.items():
        if said.get(name, set()) != wanted:
            errors.append(f"{doc.name}:{start}: src/{name}/ uses {sorted(wanted) or 'nothing'} "
                          f"(src/CMakeLists.txt), the paragraph says "
                          f"{sorted(said.get(name, set())) or 'nothing'}")
