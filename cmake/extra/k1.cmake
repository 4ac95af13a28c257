# Kernel results must repeat bit for bit: never let the compiler fuse a
# multiply and an add that the code keeps apart (target("fma") functions).
target_compile_options(orvo_kernel PRIVATE -ffp-contract=off)
