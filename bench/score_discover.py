#!/usr/bin/env python3
# Precision and recall of db discover's listing on a file base written by
# bench/make_labelled_base: TRUTH.TXT tells which fingerprints are the real
# ads (and in how many uploads each was put), the JSON rows of
# `purgex db discover --json --all` tell what discover made of them.
#
#   score_discover.py TRUTH.TXT DISCOVER.JSON
#
# The default listing is the ad and unsure rows; its precision is the share
# of its rows that are real ads, its recall the share of the real ads put in
# 5 or more uploads that it lists. The same for the ad rows alone (what
# --add records). Every listed row that is no ad, and every ad missed, is
# printed with its verdict and likely score.
import json, sys
truth_path, json_path = sys.argv[1], sys.argv[2]
truth = {}
for line in open(truth_path, encoding='latin-1'):
    fp, cls, archives, name = line.rstrip('\n').split(' ', 3)
    truth[fp] = (cls, int(archives), name)
rows = []
for line in open(json_path, encoding='utf-8', errors='replace'):
    o = json.loads(line)
    if o.get('type') == 'fingerprint':
        rows.append(o)
def fp(o): return '%s:%d' % (o['crc32'], o['size'])
wanted = {k for k, (c, a, n) in truth.items() if c == 'ad' and a >= 5}
for label, kinds in (('default listing (ad and unsure rows)', ('ad', 'unsure')), ('ad rows (what --add records)', ('ad',))):
    listed = [o for o in rows if o['verdict'] in kinds]
    right = [o for o in listed if truth.get(fp(o), ('',))[0] == 'ad']
    found = {fp(o) for o in right} & wanted
    p = len(right) / len(listed) if listed else 1.0
    r = len(found) / len(wanted) if wanted else 1.0
    print('%s: precision %d of %d (%.3f), recall %d of %d ads in 5+ archives (%.3f)' % (label, len(right), len(listed), p, len(found), len(wanted), r))
    for o in listed:
        if truth.get(fp(o), ('',))[0] != 'ad':
            print('  listed, no ad: %s %s (%s: %s), likely score %s, %s archives' % (fp(o), o['names'][:1], o['verdict'], o['reason'], o['likely_score'], o['archives']))
    missed = wanted - found
    by_fp = {fp(o): o for o in rows}
    for m in sorted(missed):
        o = by_fp.get(m)
        print('  ad missed: %s %s: %s' % (m, truth[m][2][:40], 'not reported' if o is None else '%s (%s), likely score %s' % (o['verdict'], o['reason'], o['likely_score'])))
