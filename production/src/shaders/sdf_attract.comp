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

// Pass 1: soft shapes drawn toward the moving attractors, over a deep backdrop.

// Everything that depends on time only is worked out once per work group.
shared vec4 shape_place[6];  // centre, cos and sin of the turn
shared float shape_radius[6];
shared vec2 attractors[3];
shared float frame_kick;

float smin(float a, float b, float k) {
    float h = clamp(0.5 + 0.5 * (b - a) / k, 0.0, 1.0);
    return mix(b, a, h) - k * h * (1.0 - h);
}

float sd_round_box(vec2 p, vec2 b, float r) {
    vec2 d = abs(p) - b + r;
    return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - r;
}

const float BLEND = 0.09;

void blend_shape(float s, int i, inout float d, inout float hue) {
    float nd = smin(d, s, BLEND);
    hue = mix(hue, float(i) / 6.0, clamp((d - nd) / BLEND + step(s, d) * 0.5, 0.0, 1.0));
    d = nd;
}

void EP() {
    float t = pc.time;
    // lavapipe runs every branch for every lane group, so all the per-frame
    // values come out of one block, one shape per lane.
    uint lane = gl_LocalInvocationIndex;
    if (lane < 6u) {
        float kick = kick_of(t);
        int i = int(lane);
        float fi = float(i);
        vec2 home = 0.42 * vec2(fast_cos(fi * 1.047 + t * 0.21), 0.7 * fast_sin(fi * 1.047 + t * 0.17));
        vec2 target = attractor(i % 3, t);
        // The pull breathes with the phrase and snaps tighter on each beat.
        float pull = clamp(0.55 + 0.35 * fast_sin(t * 0.45 + fi * 1.3) + 0.1 * kick, 0.0, 0.95);
        float turn = t * (0.3 + 0.1 * fi) + fi;
        shape_place[i] = vec4(mix(home, target, pull), fast_cos(turn), fast_sin(turn));
        shape_radius[i] = 0.045 + 0.012 * fast_sin(fi * 3.1 + t) + 0.02 * kick;
        if (i < 3) attractors[i] = target;
        if (i == 0) frame_kick = kick;
    }
    barrier();

    ivec2 size = image_size(pc.output_index);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    // No early return: shared values are cheapest to read outside any branch,
    // so only the store is guarded.
    bool on_image = p.x < size.x && p.y < size.y;

    float kick = frame_kick;
    vec2 uv = centred(p, size);
    float px = 1.0 / float(size.y);

    // Even shapes are discs (the turn does not change them), odd ones rounded boxes.
    float d = 1e9;
    float hue = 0.0;
    for (int j = 0; j < 3; j++) {
        int i = 2 * j;
        blend_shape(length(uv - shape_place[i].xy) - shape_radius[i], i, d, hue);
        i += 1;
        vec4 place = shape_place[i];
        vec2 o = uv - place.xy;
        vec2 q = vec2(place.z * o.x - place.w * o.y, place.w * o.x + place.z * o.y);
        blend_shape(sd_round_box(q, vec2(shape_radius[i] * 0.9), 0.015), i, d, hue);
    }

    // Backdrop: a deep gradient (the image was cleared to white, so there is
    // nothing to read under it), with faint contour lines of the field rippling outwards.
    vec3 backdrop = mix(vec3(0.02, 0.025, 0.06), vec3(0.10, 0.05, 0.16), 0.5 + 0.5 * uv.y);
    // One exp serves both falloffs: exp(-6|d|) = e^3 and exp(-22d) = e^11.
    float e = exp(-abs(d) * 2.0);
    float e2 = e * e;
    float e8 = e2 * e2 * e2 * e2;
    float near = e2 * e;
    if (near > 0.02) backdrop += 0.02 * fast_sin(d * 120.0 - t * 4.0) * near;

    // The palette's three cosines from one cosine and one sine.
    float phase = 6.28318 * (hue + 0.05 * t + 0.11 * mod(section_of(t), 4.0));
    vec2 cs = fast_sin(vec2(phase + 1.5707963, phase));
    vec3 fill = 0.5 + 0.5 * vec3(cs.x,
                                 dot(cs, vec2(-0.48175367, -0.87630668)),   // +0.33 turn
                                 dot(cs, vec2(-0.48175367, 0.87630668)));    // +0.67 turn
    float inside = 1.0 - smoothstep(-px, px, d);
    float rim = 1.0 - smoothstep(0.0, 2.0 * px, abs(d + 0.004));
    float glow = (d > 0.0 ? e8 * e2 * e : 1.0) * (0.3 + 0.7 * kick);

    vec3 col = backdrop + fill * glow * 0.35;
    col = mix(col, fill * (0.55 + 0.45 * smoothstep(0.0, -0.06, d)), inside);
    col = mix(col, vec3(1.0, 0.97, 0.9), rim * 0.8);

    // The attractors themselves: small bright cores.
    float core = min(length(uv - attractors[0]), min(length(uv - attractors[1]), length(uv - attractors[2])));
    col += vec3(1.0, 0.9, 0.8) * (1.0 - smoothstep(0.004, 0.004 + 2.0 * px, core)) * (0.6 + 0.4 * kick);

    if (on_image) store_image(pc.output_index, p, vec4(clamp(col, 0.0, 1.0), 1.0));
}
