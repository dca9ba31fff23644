"""Native computational layer for DSGE models: model solution, Kalman filters,
residual diagnostics, penalised regressions, Monte Carlo experiments and
bound-constrained optimisation."""
