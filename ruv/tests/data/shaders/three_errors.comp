#version 450
layout(local_size_x = 1) in;
void main() {
    float a = missing_one;
    float b = missing_two;
    float c = missing_three;
}
