#!/usr/bin/env python3
"""Writes the generated seeds of the XML-RPC fuzz targets (docs/fuzzing.md).

These seeds are large requests and responses of the shapes that once cost memory or
time beyond measure: text interleaved with child elements, many distinct element
names, a flood of empty elements and deep nesting. They are generated rather than kept
in the repository. Usage: make_seeds.py FOLDER [TARGET] [SIZE]
  TARGET: xmlrpc (requests, the default) or xmlrpc_response (responses)
  SIZE:   bytes of each seed's repeated part (default 4 MiB)
"""
import os
import sys


def call(params):
    return ('<?xml version="1.0"?><methodCall><methodName>Echo</methodName><params>'
            '<param name="objectHandle"><value><int>1</int></value></param>'
            + params + '</params></methodCall>')


def response(params):
    return '<?xml version="1.0"?><methodResponse><params>' + params + '</params></methodResponse>'


def repeat(piece, size):
    return piece * max(1, size // len(piece))


def distinct_names(size):
    out, total, i = [], 0, 0
    while total < size:
        s = '<n%x/>' % i
        out.append(s)
        total += len(s)
        i += 1
    return ''.join(out)


def seeds(size):
    string_param = '<param name="text"><value><string>%s</string></value></param>'
    value_param = '<param name="v"><value>%s</value></param>'
    return {
        # Character data between child elements of one string.
        'interleaved-text': string_param % repeat('aaaa<b/>', size),
        # Element names that are all different.
        'distinct-names': value_param % ('<struct><member><name>m</name><value>' + distinct_names(size) +
                                         '</value></member></struct>'),
        # Empty elements, the least input per element.
        'empty-elements': value_param % repeat('<a/>', size),
        # Elements inside one another, closed at the end.
        'deep-nesting': value_param % ('<e>' * (size // 7) + '</e>' * (size // 7)),
        # One long text, as a large record carried as a string.
        'long-text': string_param % repeat('text &amp; more\n', size),
    }


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    target = sys.argv[2] if len(sys.argv) > 2 else 'xmlrpc'
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 4 << 20
    wrap = {'xmlrpc': call, 'xmlrpc_response': response}[target]
    os.makedirs(folder, exist_ok=True)
    for name, params in seeds(size).items():
        with open(os.path.join(folder, 'generated-' + name + '.xml'), 'w', encoding='utf-8') as f:
            f.write(wrap(params))


if __name__ == '__main__':
    main()
