#version 450
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
void EP() {
    this_is_not_glsl;
}
