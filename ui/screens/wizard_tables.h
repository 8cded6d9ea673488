// The wizard's country tables: the tone schemes (synthesizer programs of
// the dial, stutter, ringback and busy tones) and the time zones (UTC offset
// and daylight-saving rule "offset start-date start-time end-date end-time").
// The rows are made by the build from ui/screens/tables/*.tsv.
#ifndef UI_SCREENS_WIZARD_TABLES_H
#define UI_SCREENS_WIZARD_TABLES_H

struct tone_scheme_row {
    int country_text;  // display text id of the country
    const char* code;  // value of the setting `tone_scheme`
    const char* dial_tone;
    const char* stutter_tone;
    const char* ringback_tone;
    const char* busy_tone;
    int flag;
};

struct time_zone_row {
    int country_text;   // display text id of the country
    const char* label;  // " (City)", joined to the country's name
    const char* code;   // value of the setting `timezone`
    int utc_offset;     // seconds
    const char* dst;    // daylight-saving rule; empty for none
};

extern const tone_scheme_row tone_scheme_table[];
extern const int tone_scheme_count;
extern const time_zone_row time_zone_table[];
extern const int time_zone_count;

#endif
