"""needs(cond, why): decorator of a test class or test method whose tests
cannot run without a peer, a tool, a build product or root. Where cond is
false they fail with why instead of skipping: a skip is no pass, and CI has
every peer (scripts/install-deps.sh) and root."""
import functools
import inspect


def needs(cond, why):
    def deco(obj):
        if cond:
            return obj
        if inspect.isclass(obj):
            def setUpClass(cls):
                raise AssertionError("cannot run: " + why)
            obj.setUpClass = classmethod(setUpClass)
            return obj

        @functools.wraps(obj)
        def failing(self, *args, **kwargs):
            self.fail("cannot run: " + why)
        return failing
    return deco
