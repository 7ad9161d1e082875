47.800 -11.000 3
a.bnr
b.bnr
c.bnr
