#include "bridge/signature.hpp"

#include "bridge/at_import.hpp"
#include "bridge/source.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {

constexpr const char* kSource = R"PY(
import ast
import collections.abc
import inspect
import sys
import types
import typing


def _scope(cls):
    # "orvane.models.X" resolves while the package itself is still being
    # made: through its submodules as registered so far.
    package = types.SimpleNamespace(**{name.partition(".")[2]: module for name, module in list(sys.modules.items())
                                       if name.startswith("orvane.") and name.count(".") == 1})
    return {**vars(sys.modules[cls.__module__]), "orvane": package, "collections": collections,
            "typing": typing}


def _annotation(node, scope):
    if node is None:
        return inspect.Parameter.empty
    text = ast.unparse(node)
    try:
        return eval(text, scope)
    except Exception:
        return text


def _forward(method):
    def call(*args, **kwargs):
        return method(*args, **kwargs)
    return call


def _signature(method, scope):
    (text, _, _), = method.__nb_signature__
    tree = ast.parse(text + ": ...").body[0]
    positional = tree.args.posonlyargs + tree.args.args
    defaults = [None] * (len(positional) - len(tree.args.defaults)) + tree.args.defaults
    parameters = [
        inspect.Parameter(
            arg.arg,
            inspect.Parameter.POSITIONAL_ONLY if arg in tree.args.posonlyargs
            else inspect.Parameter.POSITIONAL_OR_KEYWORD,
            default=inspect.Parameter.empty if default is None else ast.literal_eval(default),
            annotation=_annotation(arg.annotation, scope))
        for arg, default in zip(positional, defaults)]
    return inspect.Signature(parameters, return_annotation=_annotation(tree.returns, scope))


def give_signatures(cls):
    scope = _scope(cls)
    init = vars(cls).get("__init__")
    if hasattr(init, "__nb_signature__"):
        made = _signature(init, scope)
        cls.__signature__ = made.replace(parameters=list(made.parameters.values())[1:],
                                         return_annotation=inspect.Signature.empty)
    for name, method in list(vars(cls).items()):
        if name.startswith("_") or not hasattr(method, "__nb_signature__"):
            continue
        call = _forward(method)
        call.__name__ = name
        call.__qualname__ = f"{cls.__qualname__}.{name}"
        call.__module__ = cls.__module__
        call.__doc__ = method.__nb_signature__[0][1]
        call.__signature__ = _signature(method, scope)
        setattr(cls, name, call)
)PY";

const MadeAtImport g_give{[] {
  nb::dict scope = run_source(kSource, "<orvane signatures>", "orvane._signatures");
  return nb::object(scope["give_signatures"]).release().ptr();
}};

}  // namespace

void give_signatures(nb::handle cls) { (void)g_give.get()(cls); }

}  // namespace orvane::bindings::bridge
