#version 450
// Compiles only when EP names the entry point "main".
layout(local_size_x = 1) in;
layout(push_constant) uniform Push {
    float time;
    int first_in;
    int first_out;
} push;
void EP() {}
