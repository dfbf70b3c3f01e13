"""Deterministic data: seeding the database, loading books ready for serializing, request payloads."""

import datetime
import decimal
import json
import pathlib
import random
import uuid

WORDS = (
    "river stone garden winter light shadow paper glass north harbour orchard lantern silver quiet "
    "mountain letter island forest café naïve façade Zürich Ångström señor"
).split()
COUNTRIES = ["FR", "DE", "GB", "US", "ES", "IT", "JP", "BR"]
STATUSES = ["draft", "published", "archived"]
JSON_DIR = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "json" / "benchmark"
JSON_DOCUMENTS = ["twitter", "citm_catalog", "canada", "github"]
FIRST_DAY = datetime.date(1950, 1, 1)
FIRST_INSTANT = datetime.datetime(2024, 1, 1, tzinfo=datetime.UTC)


def _text(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words)).capitalize()


def seed(n_books, n_authors=50, n_tags=20, seed_value=7):
    """Fills an empty database with n_books books; returns nothing."""
    from bench.suite.benchapp.models import Author, Book, Tag

    rng = random.Random(seed_value)
    authors = Author.objects.bulk_create(
        Author(name=_text(rng, 2), country=rng.choice(COUNTRIES)) for _ in range(n_authors)
    )
    tags = Tag.objects.bulk_create(Tag(name=rng.choice(WORDS) + str(i)) for i in range(n_tags))
    books = []
    for i in range(n_books):
        books.append(
            Book(
                title=_text(rng, rng.randint(2, 6)),
                summary=_text(rng, rng.randint(10, 40)) + ".",
                pages=rng.randint(40, 1200),
                price=decimal.Decimal(rng.randint(199, 9999)) / 100,
                published_on=FIRST_DAY + datetime.timedelta(days=rng.randint(0, 27000)),
                updated_at=FIRST_INSTANT + datetime.timedelta(
                    seconds=rng.randint(0, 60_000_000), microseconds=rng.choice([0, rng.randint(1, 999_999)])
                ),
                in_stock=rng.random() < 0.7,
                rating=round(rng.uniform(1, 5), 2),
                uid=uuid.UUID(int=rng.getrandbits(128), version=4),
                status=rng.choice(STATUSES),
                author=rng.choice(authors),
            )
        )
    books = Book.objects.bulk_create(books, batch_size=2000)
    through = Book.tags.through
    links = []
    for book in books:
        for tag in rng.sample(tags, rng.randint(0, 4)):
            links.append(through(book_id=book.pk, tag_id=tag.pk))
    through.objects.bulk_create(links, batch_size=5000)


def seed_devices(n_devices, n_sites=20, n_roles=10, seed_value=13):
    """Fills the "real models" tables (after seed(): the tags) with n_devices devices, two interfaces each."""
    from bench.suite.benchapp.models import Device, DeviceRole, Interface, Site, Tag

    rng = random.Random(seed_value)
    when = FIRST_INSTANT
    sites = Site.objects.bulk_create(Site(name=_text(rng, 2), slug=f"site-{i}", status=rng.choice(STATUSES),
                                          created=when) for i in range(n_sites))
    roles = DeviceRole.objects.bulk_create(DeviceRole(name=_text(rng, 1), color=f"{rng.getrandbits(24):06x}",
                                                      created=when) for _ in range(n_roles))
    devices = Device.objects.bulk_create(
        (Device(name=f"dev-{i:05d}", serial=f"{rng.getrandbits(40):010X}", status=rng.choice(STATUSES),
                asset_tag=None if i % 3 else f"A{i}", position=decimal.Decimal(rng.randint(1, 420)) / 10,
                site=rng.choice(sites), role=rng.choice(roles), created=when, comments="")
         for i in range(n_devices)), batch_size=2000)
    Interface.objects.bulk_create(
        (Interface(name=f"eth{number}", enabled=number == 0, mtu=1500, device=device, created=when)
         for device in devices for number in range(2)), batch_size=5000)
    tags = list(Tag.objects.all())
    through = Device.tags.through
    through.objects.bulk_create((through(device_id=device.pk, tag_id=tag.pk) for device in devices
                                 for tag in rng.sample(tags, rng.randint(0, 3))), batch_size=5000)


def load_books(n):
    """The first n books with their author and tags loaded, as a list (no query left for serializing)."""
    from bench.suite.benchapp.models import Book

    return list(Book.objects.select_related("author").prefetch_related("tags").order_by("id")[:n])


def valid_payloads(count, seed_value=11):
    """Request data as a JSON body gives it, valid for the book input serializers."""
    rng = random.Random(seed_value)
    out = []
    for i in range(count):
        out.append(
            {
                "title": _text(rng, rng.randint(2, 6)),
                "summary": _text(rng, rng.randint(10, 30)) + ".",
                "pages": rng.randint(40, 1200),
                "price": f"{rng.randint(199, 9999) / 100:.2f}",
                "published_on": (FIRST_DAY + datetime.timedelta(days=rng.randint(0, 27000))).isoformat(),
                "updated_at": (FIRST_INSTANT + datetime.timedelta(seconds=rng.randint(0, 9_000_000)))
                .isoformat()
                .replace("+00:00", "Z"),
                "in_stock": rng.random() < 0.7,
                "rating": round(rng.uniform(1, 5), 2),
                "uid": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                "status": rng.choice(STATUSES),
            }
        )
    return out


def invalid_payloads(count, seed_value=13):
    """Payloads with two or three errors each (wrong types, bad formats, a missing field, a bad choice)."""
    rng = random.Random(seed_value)
    spoilers = [
        ("pages", "many"),
        ("price", "12.345"),
        ("published_on", "31/12/2020"),
        ("updated_at", "yesterday"),
        ("uid", "not-a-uuid"),
        ("status", "lost"),
        ("rating", "high"),
        ("title", None),
        ("title", "x" * 201),
    ]
    out = []
    for payload in valid_payloads(count, seed_value):
        for name, value in rng.sample(spoilers, rng.randint(2, 3)):
            if value is None:
                payload.pop(name, None)
            else:
                payload[name] = value
        out.append(payload)
    return out


def json_document(name):
    """The bytes of one benchmark document, or None when the data is not in the checkout."""
    path = JSON_DIR / f"{name}.json"
    return path.read_bytes() if path.is_file() else None


def create_body(author_id, tag_ids, seed_value=17):
    """The JSON body of one create request."""
    payload = valid_payloads(1, seed_value)[0]
    payload["author"] = author_id
    payload["tags"] = tag_ids
    return json.dumps(payload).encode()
