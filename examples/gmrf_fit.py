"""Fit the precision scale of a Gaussian Markov random field by gradient descent.

The field x on a k x k grid has the sparse precision Q(tau) = tau (Laplacian + kappa I);
it is observed with noise, y = x + e with e ~ N(0, sigma^2 I). The marginal
log-likelihood of y needs the solve and the log-determinant of the posterior
precision P = Q + I / sigma^2 (Woodbury and the matrix determinant lemma):

  y' (Q^-1 + sigma^2 I)^-1 y  = y'y / sigma^2 - y' P^-1 y / sigma^4
  ln det (Q^-1 + sigma^2 I)   = ln det P - ln det Q + n ln sigma^2

jax.grad differentiates it through quorlan.solve and quorlan.logdet, and the
jitted step repeats one sparsity pattern, so CHOLMOD analyses it once. The
samples are drawn with the partial solves of a Cholesky factor of Q.

Prints the true and fitted tau; exits with 1 if they differ by more than 10 %.
"""

import sys

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import quorlan  # noqa: E402

KAPPA, SIGMA2 = 0.2, 0.5


def laplacian_2d(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(t, eye) + sp.kron(eye, t)).tocsr()


def sample(factor, z):
    """Columns with covariance A^-1 from N(0, I) columns z: x = P' L^-T D^-1/2 z."""
    d = factor.solve(jnp.ones(z.shape[0]), system="D")  # D^-1 1 (ones for an LL' factor)
    return factor.solve(factor.solve(jnp.sqrt(d)[:, None] * z, system="Lt"), system="Pt")


def main(k=30, samples=50, tau_true=3.0, steps=60):
    base = sp.triu(laplacian_2d(k) + KAPPA * sp.identity(k * k)).tocoo()
    rows, cols, n = base.row, base.col, k * k
    diagonal = jnp.asarray(rows == cols, jnp.float64)

    def matrix(log_tau, shift=0.0):  # tau (Laplacian + kappa I) + shift I, upper triangle
        return quorlan.from_triplets(rows, cols, jnp.exp(log_tau) * base.data + shift * diagonal, n)

    key_x, key_e = jax.random.split(jax.random.key(0))
    x = sample(quorlan.cholesky(matrix(jnp.log(tau_true))), jax.random.normal(key_x, (n, samples)))
    y = x + jnp.sqrt(SIGMA2) * jax.random.normal(key_e, (n, samples))

    def negative_log_likelihood(log_tau):
        q, p = matrix(log_tau), matrix(log_tau, 1.0 / SIGMA2)
        logdet_cov = quorlan.logdet(p) - quorlan.logdet(q) + n * jnp.log(SIGMA2)
        quadratic = jnp.sum(y * y) / SIGMA2 - jnp.sum(y * quorlan.solve(p, y)) / SIGMA2**2
        return 0.5 * (samples * logdet_cov + quadratic) / (n * samples)

    step = jax.jit(jax.value_and_grad(negative_log_likelihood))
    log_tau = jnp.log(1.0)
    for i in range(steps):
        value, grad = step(log_tau)
        log_tau = log_tau - 10.0 * grad
        if i % 10 == 0:
            print(f"step {i:3d}: tau = {float(jnp.exp(log_tau)):.4f}, nll per value = {float(value):.6f}")
    fitted = float(jnp.exp(log_tau))
    print(f"GMRF on a {k} x {k} grid, {samples} noisy samples: true tau = {tau_true}, fitted tau = {fitted:.4f}")
    return 0 if abs(fitted - tau_true) < 0.1 * tau_true else 1


if __name__ == "__main__":
    sys.exit(main(*(int(v) for v in sys.argv[1:])))
