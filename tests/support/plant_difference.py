"""A difference planted in brisal_core's native representation (a serializer's `label` field given in capitals),
for the sample project's runs under verify mode: a pytest plugin (`-p tests.support.plant_difference`) and a test runner
(`--testrunner tests.support.plant_difference.PlantingRunner`)."""

from brisal_core.verify import VerifyingRunnerMixin


def plant():
    """The native side of a verified list (as the verifier calls it) gives each row's label in capitals."""
    from brisal_core import _accel

    real = _accel.list_to_representation

    def wrong(serializer, data):
        rows = real(serializer, data)
        for row in rows:
            if "label" in row:
                row["label"] = row["label"].upper()
        return rows

    _accel.list_to_representation = wrong


def pytest_sessionstart(session):
    plant()


def __getattr__(name):
    if name == "PlantingRunner":
        from django.test.runner import DiscoverRunner

        class PlantingRunner(VerifyingRunnerMixin, DiscoverRunner):
            def setup_test_environment(self, **kwargs):
                super().setup_test_environment(**kwargs)
                plant()

        return PlantingRunner
    raise AttributeError(name)
