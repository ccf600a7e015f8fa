#pragma once
// The instructions compiled into the program that the catalogue's skills are composed of:
// guides for the model in Chinese and two style documents in English. Each is UTF-8
// with CR LF line breaks and ends with a line break. The texts live for the whole program.
#include <string_view>

namespace quarvel {

// Chinese Word documents made with the Office generator: the three templates and the
// JSON draft's members and section types.
std::string_view document_guide();
// Four lines on running the Office generator from the terminal.
std::string_view generator_guide();
// Teaching slides: the two templates, the slide JSON and its layouts with their limits.
std::string_view slide_guide();
// Slide composition: a paragraph and seven bullets.
std::string_view slide_design_notes();
// The visual-design guide ("# 样式设计"), also the usage text of the visual-design tool.
std::string_view visual_guide();
// Reviewing a student's wrong answer.
std::string_view review_guide();
// Guided tutoring, one question at a time.
std::string_view tutor_guide();
// The style documents "workshop-teaching" and "science-explainer": only their
// section V is ever read.
std::string_view workshop_style();
std::string_view science_style();

}  // namespace quarvel
