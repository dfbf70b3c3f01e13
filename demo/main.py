"""brisal_core demo: a small bookstore API on SQLite, served through Django's test client with and
without brisal_core. Every response is checked to be byte-identical, then each endpoint is timed.

Run with ./scripts/demo (about a minute). Options: --seconds N (timing per endpoint, both modes).
"""

import argparse
import datetime
import decimal
import json
import os
import pathlib
import random
import sys
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import django  # noqa: E402

os.environ["DJANGO_SETTINGS_MODULE"] = "settings"  # the demo always runs on its own settings
django.setup()

from django.core.management import call_command  # noqa: E402
from django.test import Client  # noqa: E402

import brisal_core  # noqa: E402
from bookstore.models import Author, Book, Review, Tag  # noqa: E402

UTC = datetime.timezone.utc
WORDS = ("river stone night garden letter winter machine silence harbour empire orchard glass "
         "crown engine ladder thunder lantern meadow").split()


def seed(rng, authors=300, books=3000, tags=25):
    call_command("migrate", run_syncdb=True, verbosity=0)
    Tag.objects.bulk_create([Tag(name=f"{WORDS[i % len(WORDS)]}-{i}") for i in range(tags)])
    Author.objects.bulk_create([
        Author(name=f"{rng.choice(WORDS).title()} {rng.choice(WORDS).title()}son",
               email=f"author{i}@example.org" if i % 5 else "",
               born=datetime.date(1900 + i % 100, 1 + i % 12, 1 + i % 28) if i % 7 else None,
               country=rng.choice(["GB", "FR", "DE", "US", "JP"]))
        for i in range(authors)
    ])
    author_ids = list(Author.objects.values_list("id", flat=True))
    Book.objects.bulk_create([
        Book(uid=uuid.UUID(int=rng.getrandbits(128)),
             title=" ".join(rng.choice(WORDS) for _ in range(3)).title() + (" \u00e9t\u00e9" if i % 9 == 0 else ""),
             isbn=f"978{i:010d}",
             price=decimal.Decimal(rng.randrange(199, 9999)) / 100,
             rating=None if i % 6 == 0 else round(rng.uniform(1, 5), 2),
             pages=rng.randrange(40, 1200),
             in_stock=i % 4 != 0,
             published=datetime.date(1950 + i % 70, 1 + i % 12, 1 + i % 28) if i % 10 else None,
             added=datetime.datetime(2024, 1, 1, tzinfo=UTC) + datetime.timedelta(minutes=17 * i, microseconds=i),
             format=rng.choice(["hb", "pb", "eb"]),
             author_id=rng.choice(author_ids))
        for i in range(books)
    ])
    tag_ids = list(Tag.objects.values_list("id", flat=True))
    through = Book.tags.through
    links = []
    reviews = []
    for book_id in Book.objects.values_list("id", flat=True):
        for tag_id in rng.sample(tag_ids, rng.randrange(0, 4)):
            links.append(through(book_id=book_id, tag_id=tag_id))
        for n in range(rng.randrange(0, 4)):
            reviews.append(Review(book_id=book_id, stars=rng.randrange(1, 6), title=f"Review {n}",
                                  body=" ".join(rng.choice(WORDS) for _ in range(12)),
                                  posted=datetime.datetime(2025, 1, 1, tzinfo=UTC) + datetime.timedelta(hours=n)))
    through.objects.bulk_create(links)
    Review.objects.bulk_create(reviews)


def new_book(rng):
    return {
        "uid": str(uuid.UUID(int=rng.getrandbits(128))), "title": "A New Book", "isbn": "9999999999999",
        "price": "24.50", "rating": 4.25, "pages": 321, "in_stock": True, "published": "2025-06-01",
        "added": "2025-06-01T10:00:00+02:00", "format": "hb", "author_id": 7, "tag_ids": [1, 2, 3],
    }


def bad_book():
    return {"uid": "not-a-uuid", "title": "", "isbn": "9780000000001", "price": "12.345", "pages": -3,
            "published": "2025-02-30", "added": "tomorrow", "format": "scroll", "author_id": 999999, "tag_ids": "x"}


def review_rows(rng, count=200, broken=False):
    rows = []
    for i in range(count):
        rows.append({
            "isbn": f"978{rng.randrange(3000):010d}", "stars": rng.randrange(1, 6), "title": f"Review {i}",
            "body": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 20))),
            "posted": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:00+01:00",
            "reviewer": f"reader{i}@example.org", "verified": i % 3 == 0,
        })
    if broken:
        rows[7]["stars"] = 9
        rows[50]["reviewer"] = "not an address"
        rows[120]["posted"] = "2025-02-30T10:00:00Z"
    return rows


def endpoints(rng):
    client = Client()
    body = json.dumps(new_book(rng))
    bad = json.dumps(bad_book())
    reviews = json.dumps(review_rows(rng))
    bad_reviews = json.dumps(review_rows(rng, broken=True))
    return [
        ("GET /books/?limit=100 (nested)", lambda: client.get("/books/", {"limit": 100})),
        ("GET /books/rows/ (1000 rows)", lambda: client.get("/books/rows/", {"limit": 1000})),
        ("GET /books/columns/ (same, opt-in)", lambda: client.get("/books/columns/", {"limit": 1000})),
        ("GET /books/42/", lambda: client.get("/books/42/")),
        ("GET /authors/?limit=50", lambda: client.get("/authors/", {"limit": 50})),
        ("POST /books/ (create)", lambda: client.post("/books/", body, content_type="application/json")),
        ("POST /books/ (invalid)", lambda: client.post("/books/", bad, content_type="application/json")),
        ("POST /reviews/import/ (200 rows)",
         lambda: client.post("/reviews/import/", reviews, content_type="application/json")),
        ("POST /reviews/import/ (3 bad rows)",
         lambda: client.post("/reviews/import/", bad_reviews, content_type="application/json")),
    ]


def use(accelerated):
    if accelerated:
        brisal_core.install()
    else:
        brisal_core.uninstall()


def check_identical(name, call):
    use(False)
    plain = call()
    use(True)
    fast = call()
    if (plain.status_code, plain.content) != (fast.status_code, fast.content):
        print(f"MISMATCH on {name}:\n  DRF:         {plain.content[:300]!r}\n  brisal_core: {fast.content[:300]!r}")
        sys.exit(1)
    return plain.status_code, len(plain.content)


def time_per_request(call, seconds, rounds=12):
    """Best time of one request in each mode. The modes alternate in short rounds so that both see the
    same machine load; each round repeats the request for its share of `seconds`."""
    best = {False: float("inf"), True: float("inf")}
    for mode in (False, True):
        use(mode)
        call()
    share = seconds / (2 * rounds)
    for _ in range(rounds):
        for mode in (False, True):
            use(mode)
            start = time.perf_counter()
            count = 0
            while count < 2 or time.perf_counter() - start < share:
                call()
                count += 1
            best[mode] = min(best[mode], (time.perf_counter() - start) / count)
    use(False)
    return best[False], best[True]


def verify_endpoints(rng):
    """Each endpoint once, brisal_core installed and verifying every call of every entry point."""
    from brisal_core import verify

    use(True)
    verify.start("all")
    try:
        for name, call in endpoints(rng):
            print(f"{name:<34} {call().status_code:>6}")
        print()
        print(verify.summary())
    finally:
        verify.stop()
        use(False)
    if verify.differences():
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=float, default=6.0, help="timing per endpoint (both modes)")
    parser.add_argument("--verify", action="store_true",
                        help="instead of timing: call each endpoint once with every accelerated call also run by "
                             "DRF's own code and compared (brisal_core's verify mode), and print the summary")
    args = parser.parse_args()
    rng = random.Random(2026)

    started = time.perf_counter()
    seed(rng)
    print(f"Seeded {Author.objects.count()} authors, {Book.objects.count()} books, {Tag.objects.count()} tags, "
          f"{Review.objects.count()} reviews in SQLite ({time.perf_counter() - started:.1f} s).")
    from bookstore.serializers import BookSerializer

    print("\nWhat brisal_core does with BookSerializer:")
    print(brisal_core.explain(BookSerializer()))

    if args.verify:
        verify_endpoints(rng)
        return
    rows = []
    for name, call in endpoints(rng):
        status, size = check_identical(name, call)
        drf, fast = time_per_request(call, args.seconds)
        rows.append((name, status, size, drf, fast))
    use(False)

    print("\nAll responses byte-identical with and without brisal_core.\n")
    print("Time per request through Django's test client, best of 12 alternating rounds.\n")
    header = f"{'endpoint':<34} {'status':>6} {'bytes':>8} {'DRF ms':>9} {'brisal ms':>10} {'speed-up':>9}"
    print(header)
    print("-" * len(header))
    for name, status, size, drf, fast in rows:
        print(f"{name:<34} {status:>6} {size:>8} {drf * 1e3:>9.2f} {fast * 1e3:>10.2f} {drf / fast:>8.2f}x")
    print(f"\nTotal run time {time.perf_counter() - started:.0f} s.")


if __name__ == "__main__":
    main()
