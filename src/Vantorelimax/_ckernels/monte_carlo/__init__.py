"""Monte Carlo engine: the _arenas extension module and exported kernel library."""
