# The programs of the floating-point unit's tests, built in a tree whose
# target has the unit (the cortex-r5f tree, by its fixture): the timing
# cases of programs/timing_cases.S that use it, and two routines of 100
# dependent VDIV.F32 and VADD.F32.
set(KEST_VFP_TIMING_CASES vfp_add_chain vfp_divide_then_add vfp_divides_dependent
    vfp_divide_then_independent_add vfp_load_then_add vfp_double_load_then_add
    vfp_compare_then_vmrs vfp_to_core
    vfp_multiply_accumulate vfp_accumulate_feeds_multiply vfp_load_multiple vfp_double_add vmrs_waits_for_divide
    vfp_add_beside_add vfp_convert_then_add)
set(KEST_VFP_PROGRAMS vfp_chains timing_baseline)
foreach(case ${KEST_VFP_TIMING_CASES})
    list(APPEND KEST_VFP_PROGRAMS timing_${case})
endforeach()
