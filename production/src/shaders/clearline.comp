#version 450
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(set = 0, binding = 0, rgba8) uniform image2D images[NUM_IMAGES];
layout(push_constant) uniform PushConstants {
    float time;
    int input_index;
    int output_index;
} pc;

// The array may only be indexed by constant expressions, hence the switches.
vec4 load_image(int index, ivec2 p) {
    switch (index) {
    case 0: return imageLoad(images[0], p);
#if NUM_IMAGES > 1
    case 1: return imageLoad(images[1], p);
#endif
#if NUM_IMAGES > 2
    case 2: return imageLoad(images[2], p);
#endif
#if NUM_IMAGES > 3
    case 3: return imageLoad(images[3], p);
#endif
    }
    return vec4(0.0);
}

void store_image(int index, ivec2 p, vec4 c) {
    switch (index) {
    case 0: imageStore(images[0], p, c); break;
#if NUM_IMAGES > 1
    case 1: imageStore(images[1], p, c); break;
#endif
#if NUM_IMAGES > 2
    case 2: imageStore(images[2], p, c); break;
#endif
#if NUM_IMAGES > 3
    case 3: imageStore(images[3], p, c); break;
#endif
    }
}

ivec2 image_size(int index) {
    switch (index) {
    case 0: return imageSize(images[0]);
#if NUM_IMAGES > 1
    case 1: return imageSize(images[1]);
#endif
#if NUM_IMAGES > 2
    case 2: return imageSize(images[2]);
#endif
#if NUM_IMAGES > 3
    case 3: return imageSize(images[3]);
#endif
    }
    return ivec2(0);
}

// 120 BPM: two beats a second, four beats a bar, eight bars a section.
float beat_of(float t) { return t * 2.0; }
float kick_of(float t) { return exp(-fract(beat_of(t)) * 5.0); }
float section_of(float t) { return floor(beat_of(t) / 32.0); }

float hash12(vec2 p) {
    vec3 q = fract(vec3(p.xyx) * 0.1031);
    q += dot(q, q.yzx + 33.33);
    return fract((q.x + q.y) * q.z);
}

vec2 hash22(vec2 p) {
    vec3 q = fract(vec3(p.xyx) * vec3(0.1031, 0.1030, 0.0973));
    q += dot(q, q.yzx + 33.33);
    return fract((q.xx + q.yz) * q.zy);
}

// sin and cos to within 0.0011: a parabola and one correction, several
// times cheaper than the built-ins on lavapipe (which runs every lane of them).
#define FAST_SIN(T) T fast_sin(T x) { \
    T turns = x * 0.15915494; \
    turns -= floor(turns + 0.5); \
    T y = 8.0 * turns - 16.0 * turns * abs(turns); \
    return y + 0.225 * (y * abs(y) - y); \
} \
T fast_cos(T x) { return fast_sin(x + 1.5707963); }
FAST_SIN(float)
FAST_SIN(vec2)
FAST_SIN(vec3)
#undef FAST_SIN

vec3 palette(float x, float section) {
    vec3 shift = vec3(0.0, 0.33, 0.67) + 0.11 * mod(section, 4.0);
    return 0.5 + 0.5 * fast_cos(6.28318 * (x + shift));
}

// Three attractors wander on slow Lissajous paths and jump a little on every bar.
vec2 attractor(int i, float t) {
    float fi = float(i);
    float bar = floor(beat_of(t) * 0.25);
    float jump = 0.06 * fast_sin(bar * 2.7 + fi * 4.1);
    return vec2(0.55 * fast_sin(t * 0.29 + fi * 2.09 + 0.4 * fast_sin(t * 0.11)) + jump,
                0.30 * fast_cos(t * 0.37 + fi * 1.71) - jump);
}

// Centred coordinates, 1 unit = image height, y up.
vec2 centred(ivec2 p, ivec2 size) {
    vec2 uv = (vec2(p) + 0.5 - 0.5 * vec2(size)) / float(size.y);
    return vec2(uv.x, -uv.y);
}

// Pass 3: clean lines: the triangle that ties the attractors together, a
// hexagon frame that breathes with the beat, and a sweep once per bar.

float sd_segment(vec2 p, vec2 a, vec2 b) {
    vec2 pa = p - a, ba = b - a;
    float h = clamp(dot(pa, ba) / max(dot(ba, ba), 1e-8), 0.0, 1.0);
    return length(pa - ba * h);
}

float sd_hexagon(vec2 p, float r) {
    const vec3 k = vec3(-0.866025404, 0.5, 0.577350269);
    p = abs(p);
    p -= 2.0 * min(dot(k.xy, p), 0.0) * k.xy;
    p -= vec2(clamp(p.x, -k.z * r, k.z * r), r);
    return length(p) * sign(p.y);
}

// Coverage of a line of the given width in pixels.
float stroke(float d, float width, float px) {
    return 1.0 - smoothstep(0.5 * width * px - 0.5 * px, 0.5 * width * px + 0.5 * px, abs(d));
}

shared vec2 attractors[3];
shared vec2 turn;
shared float frame_kick;

void EP() {
    float t = pc.time;
    float beat = beat_of(t);
    uint lane = gl_LocalInvocationIndex;
    if (lane < 3u) attractors[lane] = attractor(int(lane), t);
    if (lane == 3u) {
        float angle = t * 0.15 + 0.5 * floor(beat * 0.25);
        turn = fast_sin(vec2(angle + 1.5707963, angle));
        frame_kick = kick_of(t);
    }
    barrier();

    ivec2 size = image_size(pc.output_index);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    // Everything up to the store runs for every lane: the shared values are
    // cheapest to read outside any branch.
    bool on_image = p.x < size.x && p.y < size.y;

    float kick = frame_kick;
    float bar_phase = fract(beat * 0.25);
    vec2 uv = centred(p, size);
    float px = 1.0 / float(size.y);

    vec2 a0 = attractors[0];
    vec2 a1 = attractors[1];
    vec2 a2 = attractors[2];

    float tri = min(sd_segment(uv, a0, a1), min(sd_segment(uv, a1, a2), sd_segment(uv, a2, a0)));
    float lines = stroke(tri, 1.2, px) * 0.7;

    vec2 hp = mat2(turn.x, turn.y, -turn.y, turn.x) * uv;
    float hex = sd_hexagon(hp, 0.44 + 0.015 * kick);
    lines = max(lines, stroke(hex, 1.6, px));
    lines = max(lines, stroke(sd_hexagon(hp, 0.47), 1.0, px) * 0.35);

    // Tick marks along the outer frame, lit one after another through the bar.
    if (abs(hex - 0.05) < 0.012) {
        float around = atan(hp.y, hp.x) / 6.28318 + 0.5;
        float tick = step(fract(around * 48.0), 0.08);
        float lit = step(around, bar_phase);
        lines = max(lines, tick * (0.25 + 0.75 * lit));
    }

    // A sweep runs down the frame once per bar.
    float sweep_y = 0.5 - bar_phase;
    lines = max(lines, stroke(uv.y - sweep_y, 1.0, px) * 0.45 * (1.0 - bar_phase));

    // Most pixels are on no line: leave them as they are.
    if (!on_image || lines <= 0.0) return;
    vec4 col = load_image(pc.output_index, p);
    vec3 ink = mix(vec3(0.95, 0.97, 1.0), vec3(1.0, 0.85, 0.6), kick);
    col.rgb = mix(col.rgb, ink, lines);
    store_image(pc.output_index, p, vec4(clamp(col.rgb, 0.0, 1.0), 1.0));
}
