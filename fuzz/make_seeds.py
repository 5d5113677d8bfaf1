#!/usr/bin/env python3
"""Writes the generated seeds of the fuzz targets (docs/fuzzing.md).

These seeds are large inputs of the shapes that once cost memory or time beyond
measure: text interleaved with child elements, many distinct element names, a flood of
empty elements and deep nesting; for the storage replies, listing pages of many entries,
keys full of CR characters and long error replies. They are generated rather than kept
in the repository. Usage: make_seeds.py FOLDER [TARGET] [SIZE]
  TARGET: xmlrpc (requests, the default), xmlrpc_response (responses), s3_replies or
          link_lists (list documents of the link, SIZE default 128 KiB), or
          http_request (the request corpus tests/davserver/corpus/http_requests.json,
          each case as one connection's bytes after the two selector bytes 0 0; SIZE
          then is the largest seed written, default all of them), or service_events (the
          records of a "GetEvents" reply; SIZE default 128 KiB, the poll's limit)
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


S3_NS = 'http://s3.amazonaws.com/doc/2006-03-01/'


def listing(inner, truncated=True):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="%s"><Name>b</Name>'
            '<IsTruncated>%s</IsTruncated>%s</ListBucketResult>' % (S3_NS, 'true' if truncated else 'false', inner))


def contents(key):
    return ('<Contents><Key>%s</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>'
            '<ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>434234</Size></Contents>' % key)


def s3_seeds(size):
    entries, folders, total, i = [], [], 0, 0
    while total < size:
        entry = contents('disk/%08d' % (size - i))  # in reverse key order
        entries.append(entry)
        folders.append('<CommonPrefixes><Prefix>disk/f%08d/</Prefix></CommonPrefixes>' % i)
        total += len(entry)
        i += 1
    return {
        # A page of many objects, to be put in key order.
        'many-objects': listing(''.join(entries)),
        # Objects and folders, the folders after the objects as S3 sends them.
        'objects-and-folders': listing(''.join(entries[: len(entries) // 2]) + ''.join(folders[: len(folders) // 2])),
        # A key that is mostly CR characters, each written as a character reference.
        'carriage-returns': listing(contents('disk/' + '\r' * min(1000, size))
                                    + '\r\n'.join(['<Other/>'] * (size // 10))),
        # An error reply with a long message.
        'long-error': '<Error><Code>InternalError</Code><Message>%s</Message></Error>' % ('m' * size),
        # Empty elements inside the listing root.
        'empty-elements': listing('<a/>' * (size // 4)),
    }


def link_lists_seeds(size):
    def whole(piece):
        return '<l>' + repeat(piece, size - 8) + '</l>'
    return {
        # Empty children, the least input per record.
        'empty-children': whole('<a/>'),
        # Records with texts to copy and numbers to read.
        'records': whole("<v backupGUID='g' computerName='Tom&apos;s' timeStamp='4294967301' fileName='f' type='2'/>"),
        # One text of carriage returns, each a character reference.
        'carriage-returns': "<l><a computerName='" + repeat('x&#xD;', size - 32) + "'/></l>",
        # Children of names that are all different.
        'distinct-names': '<l>' + distinct_names(size - 8) + '</l>',
    }


def http_request_seeds(folder, limit):
    import json
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, '..', 'tests', 'davserver', 'corpus', 'http_requests.json')
    for case in json.load(open(corpus, encoding='utf-8')):
        data = b''.join(p.encode('latin-1') if isinstance(p, str) else p['repeat'].encode('latin-1') * p['times']
                        for p in case['send'])
        if len(data) + 2 <= limit:
            with open(os.path.join(folder, case['name']), 'wb') as f:
                f.write(b'\0\0' + data)


def service_events_seeds(size):
    """Records a reply carries many of, each costing the reader objects of its own."""
    lists = ('<event type="backupFileList"><backupFileList><backupThreadSearchData><fileList>'
             '<file localPath="0" remotePath="0" /></fileList><strings><s /></strings></backupThreadSearchData>'
             '<deletedFileList><f /></deletedFileList></backupFileList></event>')
    nested = ('<event type="exception"><type>1</type><exception><params /><stackFrames />'
              + '<nestedException><exception><params /><stackFrames /></exception></nestedException>' * 31
              + '</exception><description /></event>')
    files = ('<event type="backupFileList"><backupFileList><backupThreadSearchData><fileList>'
             + '<file localPath="0" remotePath="1" filename="f" />' * (size // 60)
             + '</fileList><strings><s>/a/</s><s>/b/</s></strings></backupThreadSearchData></backupFileList></event>')
    return {'backup-lists': repeat(lists, size), 'nested-exceptions': repeat(nested, size),
            'one-list-of-many-files': files, 'debug-lines': repeat('<event type="debugPrint">x</event>', size)}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    target = sys.argv[2] if len(sys.argv) > 2 else 'xmlrpc'
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 4 << 20
    os.makedirs(folder, exist_ok=True)
    if target == 'http_request':
        http_request_seeds(folder, int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 30)
        return
    if target == 'link_lists':
        for name, text in link_lists_seeds(int(sys.argv[3]) if len(sys.argv) > 3 else 128 << 10).items():
            with open(os.path.join(folder, 'generated-' + name + '.xml'), 'w', encoding='utf-8', newline='') as f:
                f.write(text)
        return
    if target == 'service_events':
        for name, text in service_events_seeds(int(sys.argv[3]) if len(sys.argv) > 3 else 128 << 10).items():
            with open(os.path.join(folder, 'generated-' + name), 'w', encoding='utf-8') as f:
                f.write(text)
        return
    if target == 's3_replies':
        for name, text in s3_seeds(size).items():
            with open(os.path.join(folder, 'generated-' + name + '.xml'), 'w', encoding='utf-8', newline='') as f:
                f.write(text)
        return
    wrap = {'xmlrpc': call, 'xmlrpc_response': response}[target]
    for name, params in seeds(size).items():
        with open(os.path.join(folder, 'generated-' + name + '.xml'), 'w', encoding='utf-8') as f:
            f.write(wrap(params))


if __name__ == '__main__':
    main()
