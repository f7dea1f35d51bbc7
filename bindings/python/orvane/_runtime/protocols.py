"""The handler protocols of a module (`typing.Protocol` classes), written from
the module's table of handlers as the source a reader of the package would
write for them, so that `inspect` and the stubs read them as Python."""

from __future__ import annotations

from collections.abc import Sequence

# One handler: whether it is awaited, its name, its parameters after `self`
# ("" for none), its return annotation and its docstring.
Handler = tuple[bool, str, str, str, str]
# One protocol class: its name, the class of the same list it extends (or
# None), its docstring and its handlers.
Protocol = tuple[str, str | None, str, Sequence[Handler]]

# The handlers the protocol classes declare: a strategy that subclasses one
# and inherits such a declaration (its body only a docstring) has not
# written that handler. By identity: a handler may be an unhashable callable.
DECLARED: dict[int, object] = {}


def source_of(protocols: Sequence[Protocol]) -> str:
    source = "from __future__ import annotations\n\nimport typing\n"
    for name, base, doc, handlers in protocols:
        source += f'\n\nclass {name}({base + ", " if base else ""}typing.Protocol):\n    """{doc}"""\n'
        for awaited, handler, params, result, handler_doc in handlers:
            arguments = f"self, {params}, /" if params else "self"
            source += (f'\n    {"async def " if awaited else "def "}{handler}({arguments}) -> {result}:\n'
                       f'        """{handler_doc}"""\n')
    return source


def make_protocols(module_name: str, protocols: Sequence[Protocol]) -> dict[str, type]:
    """The classes, by name, as defined in the module `module_name`."""
    scope: dict[str, object] = {"__name__": module_name}
    exec(compile(source_of(protocols), f"<{module_name} protocols>", "exec"), scope)
    made: dict[str, type] = {}
    for name, _, _, _ in protocols:
        cls = scope[name]
        assert isinstance(cls, type)
        made[name] = cls
        DECLARED.update((id(f), f) for f in vars(cls).values() if callable(f))
    return made
