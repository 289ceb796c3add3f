"""A reader of the YAML subset the manifests in deploy/k8s are written in, for machines without
a YAML library: documents separated by "---", block mappings and sequences indented by spaces,
flow sequences of scalars ([a, "b"]), plain, single- and double-quoted scalars, and comments.

Everything else (tabs, anchors, aliases, tags, flow mappings, block and multi-line scalars,
duplicate keys, uneven indentation) is refused with a YamlError naming the line, and so is every
plain scalar that YAML 1.1 (which Kubernetes' reader follows) and 1.2 read differently: a
manifest this reads is valid YAML with the same meaning. Plain scalars become int, bool or None
for the forms both versions agree on, and str otherwise.
"""

import re


class YamlError(ValueError):
    pass


def load_all(text):
    """The documents of `text`, each a dict, list or scalar; empty documents are left out."""
    docs, current = [], []
    for number, raw in enumerate(text.split("\n"), 1):
        if raw.rstrip() == "---":
            docs.append(current)
            current = []
        else:
            current.append((number, raw))
    docs.append(current)
    out = [_Document(lines).parse() for lines in docs]
    return [d for d in out if d is not _EMPTY]


_EMPTY = object()
_PLAIN_BAD_START = set("[]{}&*!|>'\"%@`#,?:")
# Floats, and what YAML 1.1 takes for a bool, null, an octal, binary or sexagesimal number, or a
# date.
_AMBIGUOUS = re.compile(
    r"[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
    r"|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|[-+]?0[xob][0-9a-fA-F_]+"
    r"|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*"
    r"|(?i:y|n|yes|no|on|off|true|false|null|~)")


class _Document:
    def __init__(self, lines):
        self.lines = []  # (number, indent, content)
        for number, raw in lines:
            if "\t" in raw:
                raise YamlError("line %d: a tab" % number)
            content = _strip_comment(raw, number).rstrip()
            if content.strip():
                self.lines.append((number, len(content) - len(content.lstrip(" ")),
                                   content.strip()))
        self.at = 0

    def parse(self):
        if not self.lines:
            return _EMPTY
        value = self.block(self.lines[0][1])
        if self.at < len(self.lines):
            raise YamlError("line %d: unexpected indentation" % self.lines[self.at][0])
        return value

    def block(self, indent):
        number, at_indent, content = self.lines[self.at]
        if at_indent != indent:
            raise YamlError("line %d: unexpected indentation" % number)
        if _is_item(content):
            return self.sequence(indent)
        return self.mapping(indent)

    def sequence(self, indent):
        items = []
        while self.at < len(self.lines):
            number, at_indent, content = self.lines[self.at]
            if at_indent != indent or not _is_item(content):
                break
            rest = content[1:].lstrip(" ")
            if not rest:
                self.at += 1
                items.append(self.nested(indent))
            elif _is_item(rest) or _key_split(rest, number) is not None:
                # "- key: value" opens a mapping whose keys line up with "key"; "- - a", a
                # sequence.
                inner = indent + len(content) - len(rest)
                self.lines[self.at] = (number, inner, rest)
                items.append(self.block(inner))
            else:
                self.at += 1
                items.append(_scalar(rest, number))
        return items

    def mapping(self, indent):
        out = {}
        while self.at < len(self.lines):
            number, at_indent, content = self.lines[self.at]
            if at_indent < indent:
                break
            if at_indent > indent:
                raise YamlError("line %d: unexpected indentation" % number)
            split = _key_split(content, number)
            if split is None:
                if _is_item(content):
                    break
                raise YamlError("line %d: neither a key nor an item: %r" % (number, content))
            key, rest = split
            if key in out:
                raise YamlError("line %d: duplicate key %r" % (number, key))
            self.at += 1
            if rest:
                out[key] = _scalar(rest, number)
            elif self.at < len(self.lines) and self.lines[self.at][1] == indent and \
                    _is_item(self.lines[self.at][2]):
                out[key] = self.sequence(indent)  # a sequence may sit at its key's indent
            else:
                out[key] = self.nested(indent)
        return out

    def nested(self, indent):
        if self.at < len(self.lines) and self.lines[self.at][1] > indent:
            return self.block(self.lines[self.at][1])
        return None


def _is_item(content):
    return content == "-" or content.startswith("- ")


def _strip_comment(line, number):
    quote, i = None, 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\" and quote == '"':
                i += 1  # the escaped character
            elif c == quote:
                quote = None
        elif c in "'\"" and (i == 0 or line[i - 1] in " [,"):
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] == " "):
            return line[:i]
        i += 1
    if quote:
        raise YamlError("line %d: a quoted scalar runs past the line" % number)
    return line


def _key_split(content, number):
    """(key, rest) when `content` is "key: rest" or "key:", else None."""
    m = re.match(r'("(?:[^"\\]|\\.)*"|\'(?:[^\']|\'\')*\'|[^\s"\'\[\]{}#&*!|>%@`,:-][^:#]*?)'
                 r':(?: +(.*))?$', content)
    if not m:
        return None
    return _scalar(m.group(1), number, key=True), (m.group(2) or "").strip()


def _scalar(text, number, key=False):
    if text.startswith('"'):
        if not re.fullmatch(r'"(?:[^"\\]|\\["\\/nt])*"', text):
            raise YamlError("line %d: unsupported double-quoted scalar %s" % (number, text))
        return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)),
                      text[1:-1])
    if text.startswith("'"):
        if not re.fullmatch(r"'(?:[^']|'')*'", text):
            raise YamlError("line %d: unsupported single-quoted scalar %s" % (number, text))
        return text[1:-1].replace("''", "'")
    if text.startswith("[") and not key:
        return _flow_sequence(text, number)
    if text[0] in _PLAIN_BAD_START or _is_item(text) or ": " in text or text.endswith(":"):
        raise YamlError("line %d: unsupported scalar %r" % (number, text))
    if key:
        return text
    if re.fullmatch(r"[-+]?(0|[1-9][0-9]*)", text):
        return int(text)
    if text in ("true", "false"):
        return text == "true"
    if text == "null":
        return None
    if _AMBIGUOUS.fullmatch(text):
        raise YamlError("line %d: %r: quote it (YAML 1.1 and 1.2 differ on it, or it is a float)"
                        % (number, text))
    return text


def _flow_sequence(text, number):
    if not text.endswith("]"):
        raise YamlError("line %d: a flow sequence must end on its line" % number)
    inner = text[1:-1].strip()
    if not inner:
        return []
    parts = re.findall(r'\s*("(?:[^"\\]|\\.)*"|\'(?:[^\']|\'\')*\'|[^,"\'\[\]{}]+?)\s*(?:,|$)',
                       inner)
    if ", ".join(p.strip() for p in parts) != re.sub(r"\s*,\s*", ", ", inner):
        raise YamlError("line %d: unsupported flow sequence %s" % (number, text))
    return [_scalar(p.strip(), number) for p in parts]
