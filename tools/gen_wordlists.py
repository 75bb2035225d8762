#!/usr/bin/python3
"""Generate the compiled-in first-name and last-name word lists of orv42.

The two lists are built from syllables (onset, vowel, medial consonants and
name-like endings) drawn from a small hash-based pseudo-random stream, filtered
for readability and for offensive or confusing content, and cut to an exact
number of words per length.  The output depends only on the tables in this
file and on fingerprint.txt (used to keep the name lists disjoint from it), so
it is identical on every Python 3 and every platform.

Outputs (in --out, by default the repository's pkg/shared/wordlists):
  firstname.txt   9000 words, 5..7 letters, one per line, LF after every line
  lastname.txt    9000 words, 6..9 letters, one per line, LF after every line
  checksums.json  SHA3-512 of firstname.txt, lastname.txt and fingerprint.txt

fingerprint.txt is only read, never written.

Changing anything in this file changes the lists, and the lists are part of
every identity ever derived, so treat the tables below as frozen.

Usage:
  tools/gen_wordlists.py            regenerate the files
  tools/gen_wordlists.py --check    verify the files on disk are up to date
"""

import argparse
import hashlib
import os
import sys

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUT = os.path.join(REPO_ROOT, "pkg", "shared", "wordlists")
DEFAULT_FINGERPRINT = os.path.join(DEFAULT_OUT, "fingerprint.txt")

# ---------------------------------------------------------------------------
# Exact shape of the output.  The per-length counts are chosen so that the
# files come out at exactly FIRST_BYTES / LAST_BYTES (letters + one LF a word).
# ---------------------------------------------------------------------------
FIRST_COUNTS = {5: 3841, 6: 2959, 7: 2200}           # 9000 words, 52359 letters
LAST_COUNTS = {6: 2497, 7: 3003, 8: 2500, 9: 1000}   # 9000 words, 65003 letters
WORD_COUNT = 9000
FIRST_BYTES = 61359
LAST_BYTES = 74003
FINGERPRINT_COUNT = 2048
FINGERPRINT_BYTES = 13115
CHECKSUMS_BYTES = 805

# Give up (rather than loop for ever) if the tables cannot fill a bucket.
MAX_DRAWS = 5_000_000


# ---------------------------------------------------------------------------
# Deterministic pseudo-random stream.
#
# Python's `random` module is deliberately not used: its algorithms are not
# promised to stay the same across versions.  Instead every 64-bit value is
# taken from SHA-256(label || ":" || counter), 4 values per digest, with the
# counter as a decimal ASCII string.
# ---------------------------------------------------------------------------
class Stream:
    def __init__(self, label):
        self._label = label.encode("ascii")
        self._counter = 0
        self._buf = []

    def u64(self):
        if not self._buf:
            digest = hashlib.sha256(self._label + b":" + str(self._counter).encode("ascii")).digest()
            self._counter += 1
            # Consumed front to back.
            self._buf = [int.from_bytes(digest[i:i + 8], "big") for i in (24, 16, 8, 0)]
        return self._buf.pop()

    def below(self, n):
        """Uniform integer in [0, n) by rejection sampling (no modulo bias)."""
        if n <= 0:
            raise ValueError("below() needs n > 0")
        limit = (1 << 64) - ((1 << 64) % n)
        while True:
            x = self.u64()
            if x < limit:
                return x % n

    def pick(self, table):
        """Weighted choice from a list of (item, weight) pairs, in list order."""
        total = sum(w for _, w in table)
        r = self.below(total)
        for item, w in table:
            if r < w:
                return item
            r -= w
        raise AssertionError("unreachable")


def weighted(text):
    """Parse "item:weight item item:weight ..." (weight defaults to 1).

    An item written as "-" stands for the empty string.
    """
    table = []
    for tok in text.split():
        item, _, w = tok.partition(":")
        table.append(("" if item == "-" else item, int(w) if w else 1))
    return table


# ---------------------------------------------------------------------------
# Syllable tables.  Weights are small integers; order matters (it is part of
# the mapping from the stream to names), so never reorder these strings.
# ---------------------------------------------------------------------------

# Word-initial consonants (or nothing, for names starting with a vowel).
FIRST_ONSETS = weighted(
    "-:7 b:4 br:2 c:3 ch:1 cl:1 d:5 dr:1 f:2 fl:1 fr:2 g:3 gr:1 gw:1 h:3 j:4 "
    "k:4 l:6 m:6 n:4 p:2 ph:1 r:5 s:5 sh:2 st:1 t:4 th:1 tr:1 v:3 w:2 y:1 z:2")

LAST_ONSETS = weighted(
    "-:4 b:5 bl:1 br:2 c:4 ch:1 cl:1 cr:1 d:4 dr:1 f:3 fl:1 fr:1 g:3 gl:1 gr:2 "
    "h:5 j:1 k:2 l:4 m:5 n:2 p:3 pl:1 pr:1 r:4 s:4 sh:2 sp:1 st:2 sw:1 t:3 th:1 "
    "tr:1 v:2 w:4 wh:1 wr:1 y:1")

# Vowel nuclei: mostly single vowels, a few common pairs.
FIRST_VOWELS = weighted("a:12 e:9 i:7 o:6 u:2 y:1 ai:1 au:1 ea:1 ei:1 ae:1 eo:1")
LAST_VOWELS = weighted("a:10 e:8 i:6 o:7 u:3 ai:1 ea:1 ee:1 oo:1 ou:1 au:1")

# Consonants between two vowels inside a name.
FIRST_MEDIALS = weighted(
    "b:2 d:3 f:1 g:1 k:1 l:6 ll:2 m:4 n:5 nn:1 r:6 rr:1 s:3 t:3 tt:1 v:3 z:1 "
    "c:1 ch:1 sh:1 th:1 ph:1 ld:1 lm:1 lv:1 nd:2 nt:1 rd:1 rl:1 rn:1 rv:1 "
    "st:1 br:1 dr:1 tr:1 gr:1")
LAST_MEDIALS = weighted(
    "b:2 d:3 f:1 g:2 k:1 l:5 ll:2 m:3 n:4 nn:1 r:5 rr:1 s:2 t:3 tt:1 v:2 "
    "c:1 ck:1 ch:1 sh:1 th:1 ld:1 lm:1 nd:2 nt:1 rd:1 rl:1 rn:1 rt:1 rk:1 "
    "st:1 br:1 dr:1 tr:1 mb:1")

# How many extra (medial + vowel) syllables follow the first one.
FIRST_SYLLABLES = weighted("0:5 1:6 2:2")
LAST_SYLLABLES = weighted("0:6 1:5 2:1")

# First-name endings that begin with a consonant: they follow a vowel.
# "-" leaves the name ending in its last vowel.
FIRST_END_AFTER_VOWEL = weighted(
    "-:3 n:5 l:3 r:3 s:2 th:1 nd:1 ric:2 wyn:2 lyn:2 na:3 ra:3 la:3 lla:2 "
    "nna:2 tte:1 ssa:1 nia:2 ria:2 lia:2 ne:2 le:1 lle:1 x:1 sha:1 ta:1 da:2 "
    "ya:1 mond:1 bert:1 win:1 ran:1 dor:1 nor:1 lin:1 rin:1 mir:1 ley:1 via:1 "
    "rah:1 lda:1 nda:1 ren:1 rus:1")
# First-name endings that begin with a vowel: they follow a medial consonant.
FIRST_END_AFTER_CONSONANT = weighted(
    "a:6 ia:4 el:3 en:3 on:3 an:3 ar:2 is:2 us:2 ie:2 y:2 o:2 ine:2 ette:1 "
    "ella:2 ina:2 iel:2 ian:2 ard:1 in:2 ora:1 ara:1 ys:1 elle:1 ius:1 ith:1 "
    "ena:2 ise:1 ana:1 ita:1 ea:1 ic:1 ald:1 old:1 ert:1 ey:1 ela:1 era:1 ida:1")

# Last-name endings that begin with a consonant: they follow a vowel or a
# coda consonant (see LAST_CODAS).
LAST_END_AFTER_VOWEL = weighted(
    "son:4 man:3 ford:3 ley:4 ton:4 well:2 berg:2 wood:2 field:2 worth:2 by:1 "
    "stone:2 brook:2 more:2 wick:2 dale:2 hill:1 land:2 ridge:1 shaw:1 croft:1 "
    "hurst:1 holt:1 ham:2 ner:2 ler:2 ker:2 den:2 don:2 ney:2 gate:1 way:1 "
    "ster:1 sen:1 bury:1 mont:1 vale:1 ville:1 ling:1 combe:1 ridge:1 "
    "wall:1 cott:1 ber:1 ver:1 der:1 ter:1 lin:1 ston:1 stead:1 field:1 nell:1")
# Last-name endings that begin with a vowel: they follow a medial consonant.
LAST_END_AFTER_CONSONANT = weighted(
    "er:5 ett:3 ard:3 ing:2 ell:3 ock:2 ier:2 ins:1 ings:1 an:2 en:2 ey:3 "
    "ow:2 ault:1 ers:1 ison:2 erson:1 itt:1 ott:2 erton:1 ington:1 el:1 "
    "ald:1 elt:1 ick:2 ack:1 ard:1 aw:1 ay:1 ery:1 eld:1 ome:1 ane:1 ine:1 "
    "ore:1 one:1 ore:1 ale:1 ire:1 ander:1 ick:1 inger:1 ler:1")
# A closing consonant on the body before a consonant-initial last-name ending
# (Hal|ford, Ash|ley, Buck|ley, Red|man); "-" means none.
LAST_CODAS = weighted("-:10 l:3 r:3 n:3 s:1 d:1 m:1 ck:1 sh:1 nd:1 rn:1 ld:1 st:1")

# Shape of a name: "v" = body + vowel-follow ending; "c" = body + medial +
# consonant-follow ending.
FIRST_FORMS = weighted("v:5 c:6")
LAST_FORMS = weighted("v:6 c:4")


def build_first(s):
    name = s.pick(FIRST_ONSETS) + s.pick(FIRST_VOWELS)
    for _ in range(int(s.pick(FIRST_SYLLABLES))):
        name += s.pick(FIRST_MEDIALS) + s.pick(FIRST_VOWELS)
    if s.pick(FIRST_FORMS) == "v":
        name += s.pick(FIRST_END_AFTER_VOWEL)
    else:
        name += s.pick(FIRST_MEDIALS) + s.pick(FIRST_END_AFTER_CONSONANT)
    return name[:1].upper() + name[1:]


def build_last(s):
    name = s.pick(LAST_ONSETS) + s.pick(LAST_VOWELS)
    for _ in range(int(s.pick(LAST_SYLLABLES))):
        name += s.pick(LAST_MEDIALS) + s.pick(LAST_VOWELS)
    if s.pick(LAST_FORMS) == "v":
        name += s.pick(LAST_CODAS) + s.pick(LAST_END_AFTER_VOWEL)
    else:
        name += s.pick(LAST_MEDIALS) + s.pick(LAST_END_AFTER_CONSONANT)
    return name[:1].upper() + name[1:]


# ---------------------------------------------------------------------------
# Readability rules.
# ---------------------------------------------------------------------------
VOWELS = "aeiou"

# Vowel pairs that read naturally.  Anything longer than two vowels is refused.
GOOD_VOWEL_PAIRS = frozenset(
    "ai au ae ea ee ei eo eu ia ie io iu oa oe oi oo ou ua ue ui ay ey oy".split())

# Two-consonant runs that read naturally anywhere in a name (word-initial
# clusters are covered too, since onsets come from the tables above).
GOOD_CONSONANT_PAIRS = frozenset("""
    bb dd ff gg ll mm nn pp rr ss tt zz ck
    ch sh th ph wh gh
    br bl cr cl dr fr fl gr gl pr pl tr gw sp st sw wr
    nd nt nc ng nk ns nz nv nf nl nr
    ld lt lm lf lv lb lc lk lp ls lw ln lr lg
    rd rt rn rm rl rk rb rc rf rg rp rs rv rw rz
    sl sm sn sk sc
    mb mp md ml mr ms mf mn mw
    dl dm dn ds dw dg db
    tl tm tn ts tw
    kl km kn ks kw
    bs bn bd
    gb gd gn gs
    ft fs
    vl vn
    ks
    wn wl
    nw nb nh nm lh rh df
""".split())

# Three-consonant runs allowed.  They arise where a closing consonant meets a
# consonant-initial ending (Ash|ley, Barn|well, Hol|brook, Stan|ford) and are
# only accepted when they read as in familiar names.
GOOD_CONSONANT_TRIPLES = frozenset("""
    shl shw shb shf shm shd
    ckl ckm ckw cks
    ndl ndw ndr nds ndb ndf ndm
    ldr lds ldw ldm ldf
    rnw rnd rnl rns rnb rnf rnh
    rst str stm stw stl stf
    nst nsh nth lth rth
    lbr lfr ldr lst lsh ltr
    rbr rdr rtr rsh rch rth
    nch ntr nbr nfr ngl ngs nsw nst
    mbr mpt mbl msh mst
    lch lcr rcr rkl
    sbr sbl sbr sfr
    dbr dfr dsw
    ngt ngh ngf ngw ngl
""".split())


def is_vowel_at(word, i):
    """Vowel test with 'y' counting as a vowel unless a vowel follows it."""
    ch = word[i]
    if ch in VOWELS:
        return True
    if ch == "y":
        if i == 0:
            return False
        return not (i + 1 < len(word) and word[i + 1] in VOWELS)
    return False


def runs(word):
    """Split a lower-case word into alternating (is_vowel, text) runs."""
    out = []
    for i, ch in enumerate(word):
        v = is_vowel_at(word, i)
        if out and out[-1][0] == v:
            out[-1][1] += ch
        else:
            out.append([v, ch])
    return [(v, t) for v, t in out]


def readable(word):
    """True if the lower-case word passes the pronounceability rules."""
    for a, b, c in zip(word, word[1:], word[2:]):
        if a == b == c:
            return False
    # A stutter such as "riri" or "alal" reads as a typo, and a consonant
    # echoed across one vowel (Rirus, Wiwall, Tatrura) sounds childish.
    for i in range(len(word) - 3):
        if word[i:i + 2] == word[i + 2:i + 4]:
            return False
    for i in range(len(word) - 2):
        if word[i] == word[i + 2] and word[i] not in VOWELS and is_vowel_at(word, i + 1):
            return False
    # No three-letter chunk used twice (Holholt).
    for i in range(len(word) - 2):
        if word.find(word[i:i + 3], i + 1) >= 0:
            return False
    # Only one 'y' used as a vowel (Velyn, not Vylvy).
    if sum(1 for i in range(len(word)) if word[i] == "y" and is_vowel_at(word, i)) > 1:
        return False
    # A consonant used three times (Rerron, Kelolla) makes a tongue-twister.
    for ch in sorted(set(word)):
        if ch not in VOWELS and ch != "y" and word.count(ch) > 2:
            return False
    vowel_pairs = 0
    for v, t in runs(word):
        if v:
            if len(t) > 2 or (len(t) == 2 and t not in GOOD_VOWEL_PAIRS):
                return False
            vowel_pairs += len(t) == 2
        else:
            if len(t) == 2 and t not in GOOD_CONSONANT_PAIRS:
                return False
            if len(t) == 3 and t not in GOOD_CONSONANT_TRIPLES:
                return False
            if len(t) > 3:
                return False
    # One vowel pair per name keeps it easy to spell (Aelin, not Aelaen).
    return vowel_pairs <= 1


# ---------------------------------------------------------------------------
# Content filter.  A candidate is dropped if it contains any of these
# fragments (case-insensitive substring match).  The list is intentionally
# broad: dropping a harmless name costs nothing, while a name that reads as
# an insult is carried by someone for ever.  Grouped by reason.
# ---------------------------------------------------------------------------
BLOCKED_FRAGMENTS = sorted(set("""
    fuck fuk fuc phuk shit shat shite crap cunt kunt dick dik cock cok kok
    piss pis prick twat wank wanc jizz jiz cum spunk bollo bolloc ballsa
    bastard bastar bitch bich arse ass azz butt boob tit titt nipl nippl
    puss pusy vagin vulv penis peni pene dildo semen sperm scrot testic
    clit boner horny erot porn sex seks sexy orgy orgi lust nude nudi
    naked kinky fetish milf pimp slut sluts whore hore hoar hooker skank
    tramp harlot anal anus rectum rect enema
    rape rapi rapo molest pedo paedo incest grope
    poo poop poos turd fart farts feces faece dung urin urine pee pees pube
    vomit vomi puke snot barf crud smeg
    nigg nig nigr negr negro niger coon kike kyke spic spik chink gook gooc
    wog wop dago paki jap gypo gyp gypsy pikey honky cracker whitey
    heeb yid shylock kraut limey mick paddy squaw injun redskin coolie
    beaner wetback gringo cholo kafir kaffir darkie golliwog sambo jigaboo
    spook honkie abbo boong monkey aryan heil sieg
    fag fagg faggo dyke dike homo queer tranny shemale lesbo
    retard retar spaz spast cretin moron idiot imbecil lame gimp mong
    nazi hitler hitle reich fuhrer kkk klan isis jihad taliban
    terror bomb gun guns shoot shot kill killa murd murder slay slaughter
    stab gore bloody blood death dead deth dies died suicid hang lynch
    massacr genocid tortur torture war warr assass corpse coffin grave
    hate hater hatred satan satani devil demon lucifer hell damn damm doom
    evil sinner cult occult
    drug drugs meth crack coke cocain heroin opium weed stoner junkie
    drunk booze
    ugly fat fatso stupid dumb dumm loser lous louse creep pervert perv
    scum slag slob sleaze freak geek nerd dork dweeb twit wimp
    sucker suck sucks blow blowj lick gobble gash minge knob bellend dong
    wiener weenie bum tard shag bonk gonad phall hooter kock fock fook kum
    gay lez fap jerk poon hump smut kak kack sod git prat pillock thug nuts
    sado lesb vag pus dic balls wee
    mierda merde puta puto coño cazz culo kurw pendej foda caca scheis
    arsch fick fica figa merda pizd chuj huj bler blya suka
    jew jewi muslim islam christ jesus allah buddh hindu shiva vishnu krishn
    turk sick
    volvo nike sony ikea honda lexus rolex pepsi toyota nokia skoda
    cancer aids herpes plague leper
    prison jail crime crim thief steal fraud scam
""".split()))

# Words (and fragments of words) that read as computing or system vocabulary,
# which would be confusing inside an identity shown by this tool.
BLOCKED_SYSTEM_FRAGMENTS = sorted(set("""
    admin root null nil none void test user guest error debug sudo
    login logon logout passw pass token config conf server client kernel
    daemon proxy cache query macro script python java linux unix
    hash byte bits exec shell bash http html json sql data file temp tmp
    default system backup secret private public seed key keys wallet coin
    cash money bank crypt cipher code coder hack hacker virus malware spam
    bot bug bugs crash fail false true sysop sys owner vault
""".split()))

# A name may not end with these (e.g. the "die" in "Eddie" reads as "die").
BLOCKED_ENDINGS = ("die", "dye", "kil", "rap", "ho")


def offensive(word):
    w = word.lower()
    for frag in BLOCKED_FRAGMENTS:
        if frag in w:
            return True
    for frag in BLOCKED_SYSTEM_FRAGMENTS:
        if frag in w:
            return True
    return w.endswith(BLOCKED_ENDINGS)


# ---------------------------------------------------------------------------
# Selection.
# ---------------------------------------------------------------------------
def select(label, build, counts, excluded):
    """Fill each length bucket with the first acceptable distinct words the
    stream produces, then return all of them sorted in byte order."""
    s = Stream(label)
    buckets = {n: [] for n in sorted(counts)}
    seen = set()
    need = sum(counts.values())
    have = 0
    draws = 0
    while have < need:
        draws += 1
        if draws > MAX_DRAWS:
            short = {n: counts[n] - len(buckets[n]) for n in sorted(counts)}
            raise SystemExit(f"gen_wordlists: {label}: tables too small, still missing {short}")
        word = build(s)
        n = len(word)
        if n not in buckets or len(buckets[n]) >= counts[n]:
            continue
        if word in seen:
            continue
        seen.add(word)
        low = word.lower()
        if low in excluded or not readable(low) or offensive(low):
            continue
        buckets[n].append(word)
        have += 1
    words = []
    for n in sorted(buckets):
        words.extend(buckets[n])
    return sorted(words, key=lambda w: w.encode("ascii"))


def read_fingerprint(path):
    with open(path, "rb") as f:
        data = f.read()
    words = data.decode("ascii").split("\n")
    if len(data) != FINGERPRINT_BYTES or len(words) != FINGERPRINT_COUNT or data.endswith(b"\n"):
        raise SystemExit(f"gen_wordlists: unexpected content in {path}")
    return data, words


def check_list(words, name, lo, hi, total_bytes, counts, forbidden):
    """Fail loudly unless the list satisfies every hard rule."""
    def fail(msg):
        raise SystemExit(f"gen_wordlists: {name}: {msg}")

    if len(words) != WORD_COUNT:
        fail(f"{len(words)} words, expected {WORD_COUNT}")
    prev = b""
    for w in words:
        b = w.encode("ascii")
        if not (lo <= len(w) <= hi):
            fail(f"bad length: {w}")
        if not ("A" <= w[0] <= "Z" and all("a" <= c <= "z" for c in w[1:])):
            fail(f"bad letters: {w}")
        if b <= prev:
            fail(f"not strictly ascending at {w}")
        prev = b
        low = w.lower()
        if any(a == b_ == c for a, b_, c in zip(low, low[1:], low[2:])):
            fail(f"triple letter: {w}")
        if low in forbidden:
            fail(f"collides with another list: {w}")
        if not readable(low) or offensive(low):
            fail(f"filtered word slipped through: {w}")
    hist = {}
    for w in words:
        hist[len(w)] = hist.get(len(w), 0) + 1
    if hist != counts:
        fail(f"length histogram {hist} != {counts}")
    data = "".join(w + "\n" for w in words).encode("ascii")
    if len(data) != total_bytes:
        fail(f"{len(data)} bytes, expected {total_bytes}")
    return data


CHECKSUMS_TEMPLATE = """{
  "firstname": {
    "file": "pkg/shared/wordlists/firstname.txt",
    "algorithm": "SHA3-512",
    "checksum": "%s",
    "count": 9000
  },
  "lastname": {
    "file": "pkg/shared/wordlists/lastname.txt",
    "algorithm": "SHA3-512",
    "checksum": "%s",
    "count": 9000
  },
  "fingerprint": {
    "file": "pkg/shared/wordlists/fingerprint.txt",
    "algorithm": "SHA3-512",
    "checksum": "%s",
    "count": 2048
  }
}"""


def sha3(data):
    return hashlib.sha3_512(data).hexdigest()


def generate(fingerprint_path):
    """Return {file name: bytes} for the three generated files."""
    for counts, total, bytes_ in ((FIRST_COUNTS, WORD_COUNT, FIRST_BYTES),
                                  (LAST_COUNTS, WORD_COUNT, LAST_BYTES)):
        assert sum(counts.values()) == total
        assert sum(n * c for n, c in counts.items()) + total == bytes_

    fp_data, fp_words = read_fingerprint(fingerprint_path)
    fp_set = frozenset(w.lower() for w in fp_words)

    first = select("orv42/wordlists/firstname/v1", build_first, FIRST_COUNTS, fp_set)
    first_set = frozenset(w.lower() for w in first)
    last = select("orv42/wordlists/lastname/v1", build_last, LAST_COUNTS, fp_set | first_set)

    first_data = check_list(first, "firstname", 5, 7, FIRST_BYTES, FIRST_COUNTS, fp_set)
    last_data = check_list(last, "lastname", 6, 9, LAST_BYTES, LAST_COUNTS, fp_set | first_set)

    checksums = (CHECKSUMS_TEMPLATE % (sha3(first_data), sha3(last_data), sha3(fp_data))).encode("ascii")
    if len(checksums) != CHECKSUMS_BYTES:
        raise SystemExit(f"gen_wordlists: checksums.json is {len(checksums)} bytes, expected {CHECKSUMS_BYTES}")

    return {
        "firstname.txt": first_data,
        "lastname.txt": last_data,
        "checksums.json": checksums,
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description="Generate the orv42 name word lists.")
    ap.add_argument("--out", default=DEFAULT_OUT,
                    help="output directory (default: %(default)s)")
    ap.add_argument("--fingerprint", default=DEFAULT_FINGERPRINT,
                    help="fingerprint word list to read (default: %(default)s)")
    ap.add_argument("--check", action="store_true",
                    help="do not write; exit 1 if the files in --out differ from what would be generated")
    args = ap.parse_args(argv)

    files = generate(args.fingerprint)

    if args.check:
        bad = []
        for name in sorted(files):
            path = os.path.join(args.out, name)
            try:
                with open(path, "rb") as f:
                    on_disk = f.read()
            except OSError as e:
                bad.append(f"{path}: cannot read ({e.strerror})")
                continue
            if on_disk != files[name]:
                bad.append(f"{path}: differs from generated content")
        if bad:
            for line in bad:
                print(f"gen_wordlists: {line}", file=sys.stderr)
            print("gen_wordlists: run tools/gen_wordlists.py to regenerate", file=sys.stderr)
            return 1
        print("gen_wordlists: all files up to date")
        return 0

    os.makedirs(args.out, exist_ok=True)
    for name in sorted(files):
        path = os.path.join(args.out, name)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(files[name])
        os.replace(tmp, path)
        print(f"gen_wordlists: wrote {path} ({len(files[name])} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
