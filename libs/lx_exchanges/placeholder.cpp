namespace lx_exchanges {}
