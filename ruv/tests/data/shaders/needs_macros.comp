#version 450
#if !defined(NUM_IMAGES) || NUM_IMAGES != 3
#error NUM_IMAGES must be 3
#endif
#ifndef WORKGROUP_SIZE
#error WORKGROUP_SIZE must be defined
#endif
layout(local_size_x = WORKGROUP_SIZE) in;
void EP() {}
