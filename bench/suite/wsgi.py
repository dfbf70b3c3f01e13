"""The WSGI application gunicorn serves in the end-to-end scenario; BENCH_INSTALL=1 turns brisal_core on."""

import os

from bench.suite import env

env.setup()
if os.environ.get("BENCH_INSTALL") == "1":
    import brisal_core

    brisal_core.install()

from django.core.wsgi import get_wsgi_application  # noqa: E402

application = get_wsgi_application()
