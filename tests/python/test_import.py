import orvane


def test_module_imports():
    assert orvane.__version__
