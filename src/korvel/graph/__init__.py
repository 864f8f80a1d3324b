"""korvel.graph"""
