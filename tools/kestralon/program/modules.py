"""The benchmark's two modules as a built program shows them: which routines
and which globals belong to each."""

MODULE_ONE = "kest_1"
MODULE_TWO = "kest_2"

FUNCTIONS = {
    MODULE_ONE: ("main", "Proc_1", "Proc_2", "Proc_3", "Proc_4", "Proc_5"),
    MODULE_TWO: ("Proc_6", "Proc_7", "Proc_8", "Func_1", "Func_2", "Func_3"),
}
# Module one defines every global; module two only refers to two of them.
GLOBALS = {
    MODULE_ONE: ("Ptr_Glob", "Next_Ptr_Glob", "Int_Glob", "Bool_Glob", "Ch_1_Glob",
                 "Ch_2_Glob", "Arr_1_Glob", "Arr_2_Glob", "Begin_Time", "End_Time",
                 "User_Time", "Microseconds", "Kestralons_Per_Second"),
    MODULE_TWO: (),
}


# The first words of the benchmark's banner, which a build of it prints.
BANNER = b"Kestralon Benchmark, Version"


def is_benchmark(elf) -> bool:
    """Whether ELF (an Elf) is a build of the benchmark, or one that says it
    is: it defines one of its routines beyond main, or holds its banner (a
    build whose routines are all missing is a broken benchmark, described
    as one). Another program is described by its own routines."""
    return elf.holds(BANNER) or any(
        elf.symbol(name) is not None
        for names in FUNCTIONS.values() for name in names if name != "main")
