"""The tools around the Kestralon benchmark program: build, run, test."""
